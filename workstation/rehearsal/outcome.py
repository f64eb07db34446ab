"""What a run's events say: the outcome and the router's verdict on the
package's signature.

The outcome comes from this run's events in the upgrade log
(workstation/events.py) through one table: the first row whose event the
run logged decides. A program that could not start makes the rehearsal
untrue whatever the log says: then the outcome is "cannot rehearse" with
exit status 2, never a failure blamed on the package.
"""

from typing import Optional

from workstation.events import EventKind, LogEvent, StartFailure
from workstation.report import Outcome, OutcomeKind

UPGRADED, NOT_UPGRADED, CANNOT_REHEARSE = 0, 1, 2

# (the event, the outcome's kind, exit status and text; {rest} is the
# event's detail).
OUTCOMES: tuple[tuple[EventKind, OutcomeKind, int, str], ...] = (
    ("installer-failed", "failed", NOT_UPGRADED,
     "FAILED: the installer did not succeed; /etc/upgrade_started stays for the next start"),
    ("upgraded", "upgraded", UPGRADED,
     "UPGRADED: the installer succeeded and the start marker is gone"),
    ("extraction-failed", "failed", NOT_UPGRADED, "FAILED: Unable to extract files: {rest}"),
    ("signature-refused", "refused", NOT_UPGRADED,
     "REFUSED: the router installs only packages signed with its keys ({rest})"),
    ("counter-refused", "refused", NOT_UPGRADED,
     "REFUSED: the router never goes back below the release it last installed ({rest})"),
    ("package-invalid", "refused", NOT_UPGRADED, "REFUSED: the package is not valid ({rest})"),
    ("no-package", "refused", NOT_UPGRADED,
     "REFUSED: no upgrade package (a file named ud... larger than 20 MiB) in /tmp/ramdisk/ or /tmp/"),
    ("too-little-space", "refused", NOT_UPGRADED,
     "REFUSED: less than 50 MiB free on / even after the cleanup"),
    ("cleanup-failed", "refused", NOT_UPGRADED, "REFUSED: the cleanup failed"),
    ("origin-refused", "refused", NOT_UPGRADED,
     "REFUSED: the router does not run a firmware the upgrade may start from"),
)
UNKNOWN = Outcome("unknown", NOT_UPGRADED, "UNKNOWN: see the upgrade log")
REFUSALS: tuple[EventKind, ...] = ("signature-refused", "counter-refused")


def _first(events: list[LogEvent], kinds: tuple[EventKind, ...]) -> Optional[LogEvent]:
    return next((e for e in events if e.kind in kinds), None)


def decide(events: list[LogEvent], failures: list[StartFailure],
           installers: tuple[str, ...] = ()) -> Outcome:
    """The outcome; a program among INSTALLERS that could not start is the
    package's fault, any other program's makes the rehearsal untrue."""
    theirs = [f for f in failures if f.program in installers]
    failures = [f for f in failures if f.program not in installers]
    if theirs and not failures:
        return Outcome("failed", NOT_UPGRADED,
                       "FAILED: the package's installer cannot start on this router: "
                       f"{theirs[0].program} ({theirs[0].reason})")
    if failures:
        first = failures[0]
        more = f", and {len(failures) - 1} more" if len(failures) > 1 else ""
        return Outcome("cannot-rehearse", CANNOT_REHEARSE,
                       "CANNOT REHEARSE: a program of the router could not start: "
                       f"{first.program} ({first.reason}){more}")
    for event, kind, status, text in OUTCOMES:
        found = _first(events, (event,))
        if found:
            return Outcome(kind, status, text.format(rest=found.detail))
    return UNKNOWN


def signature_verdict(events: list[LogEvent], keyed: bool) -> tuple[str, Optional[str]]:
    """(verdict, reason) of the router on the package's signature."""
    invalid = _first(events, ("package-invalid",))
    if invalid:
        return "not valid", invalid.detail
    if not keyed:
        return "not checked", "the router was built without keys"
    refusal = _first(events, REFUSALS)
    if refusal:
        return "refused", refusal.detail
    if _first(events, ("package-read",)):
        return "accepted", None
    return "not reached", "the run ended before it read the package"


def reached_installer(events: list[LogEvent]) -> bool:
    """The upgrader logged the installer's result, as it logs it: the
    message alone."""
    return any(e.kind in ("upgraded", "installer-failed") and not e.detail for e in events)


def package_read(events: list[LogEvent]) -> bool:
    """The run read the package and went on to the flash."""
    return _first(events, ("package-read",)) is not None


def free_after_cleanup(events: list[LogEvent]) -> Optional[int]:
    """The free bytes the cleanup logged last, or None when it did not run."""
    free = [e for e in events if e.kind == "free-space"]
    return int(free[-1].detail.split()[0]) if free else None
