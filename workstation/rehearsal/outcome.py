"""What a run's records say: the outcome, the signature verdict and the
programs that could not start.

The upgrader tells the course of a run only in its upgrade log, so the
outcome is read from this run's lines there, through one table: the first
row whose line the run logged decides. A program that could not start makes
the rehearsal untrue whatever the log says: then the outcome is "cannot
rehearse" with exit status 2, never a failure blamed on the package.
"""

import re

STAMP = re.compile(r"^\S+ \S+ - ")
RUN_START = "Upg: V0.1.0: Beginning upgrade"

UPGRADED, NOT_UPGRADED, CANNOT_REHEARSE = 0, 1, 2
SIGNATURE_REFUSAL = re.compile(
    r"Unable to parse file: ((not signed|unknown key|signature does not match).*)")
COUNTER_REFUSAL = re.compile(r"Unable to parse file: (security counter \d+ is below the router's \d+)")

# (kind, the message the run logged: a text it begins with, or a pattern;
# exit status, the outcome's text; {rest} is what followed the text).
OUTCOMES = (
    ("failed", "Unsuccessful firmware upgrade", NOT_UPGRADED,
     "FAILED: the installer did not succeed; /etc/upgrade_started stays for the next start"),
    ("upgraded", "Successful firmware upgrade", UPGRADED,
     "UPGRADED: the installer succeeded and the start marker is gone"),
    ("failed", "Unable to extract files: ", NOT_UPGRADED, "FAILED: Unable to extract files: {rest}"),
    ("refused", SIGNATURE_REFUSAL, NOT_UPGRADED, "REFUSED: the router installs only packages signed with its keys ({rest})"),
    ("refused", COUNTER_REFUSAL, NOT_UPGRADED,
     "REFUSED: the router never goes back below the release it last installed ({rest})"),
    ("refused", "Unable to parse file: ", NOT_UPGRADED, "REFUSED: the package is not valid ({rest})"),
    ("refused", "Unable to locate upgrade file", NOT_UPGRADED,
     "REFUSED: no upgrade package (a file named ud... larger than 20 MiB) in /tmp/ramdisk/ or /tmp/"),
    ("refused", "Unable to sufficiently cleanup the OS", NOT_UPGRADED,
     "REFUSED: less than 50 MiB free on / even after the cleanup"),
    ("refused", "Failed during OS cleanup", NOT_UPGRADED, "REFUSED: the cleanup failed"),
    ("refused", "Upgrade Error: Modem is not running valid origin version", NOT_UPGRADED,
     "REFUSED: the router does not run a firmware the upgrade may start from"),
)
UNKNOWN = ("unknown", NOT_UPGRADED, "UNKNOWN: see the upgrade log")

# What each loader and shell says when a program cannot start, as the
# router's console shows it: (pattern, the group naming the program, the
# group giving the reason).
START_FAILURES = (
    # glibc's loader: a library or a symbol version it cannot find.
    (re.compile(r"^(\S+): error while loading shared libraries: (.+)$"), 1, 2),
    # musl's loader.
    (re.compile(r"^Error loading shared library (.+) \(needed by (\S+)\)$"), 2, 1),
    (re.compile(r"^Error relocating (\S+): (.+)$"), 1, 2),
    # The emulator, for an executable it cannot load.
    (re.compile(r"^qemu-arm: (/\S+): (.+)$"), 1, 2),
    # arm-start, for an ARM program whose loader is missing.
    (re.compile(r"^(\S+): cannot start: (.+)$"), 1, 2),
    # A shell, for a file that is no program of this router's machine.
    (re.compile(r"(?:^|: )'?(/[^\s':]+)'?: (?:cannot execute binary file: )?(Exec format error)$"), 1, 2),
)


def messages(log_lines):
    """The upgrade log's lines without their time stamps."""
    return [STAMP.sub("", line, count=1) for line in log_lines]


def this_run(log_lines):
    """The lines of the last run: a router's log holds earlier runs' too."""
    start = 0
    for i, message in enumerate(messages(log_lines)):
        if message == RUN_START:
            start = i
    return log_lines[start:]


def _match(message, wanted):
    if isinstance(wanted, str):
        return message[len(wanted):] if message.startswith(wanted) else None
    found = wanted.fullmatch(message)
    return found.group(1) if found else None


def start_failures(console_lines):
    """[(program, reason)] for each program the console shows could not start."""
    found = []
    for line in console_lines:
        for pattern, program, reason in START_FAILURES:
            hit = pattern.search(line)
            if hit:
                entry = (hit.group(program), hit.group(reason))
                if entry not in found:
                    found.append(entry)
                break
    return found


def decide(run_lines, failures):
    """(kind, exit status, text) of the run."""
    if failures:
        program, reason = failures[0]
        more = f", and {len(failures) - 1} more" if len(failures) > 1 else ""
        return ("cannot-rehearse", CANNOT_REHEARSE,
                f"CANNOT REHEARSE: a program of the router could not start: {program} ({reason}){more}")
    logged = messages(run_lines)
    for kind, wanted, status, text in OUTCOMES:
        for message in logged:
            rest = _match(message, wanted)
            if rest is not None:
                return kind, status, text.format(rest=rest)
    return UNKNOWN


def signature_verdict(run_lines, keyed):
    """(verdict, reason) of the router on the package's signature."""
    if not keyed:
        return "not checked", "the router was built without keys"
    logged = messages(run_lines)
    for message in logged:
        for refusal in (SIGNATURE_REFUSAL, COUNTER_REFUSAL):
            rest = _match(message, refusal)
            if rest is not None:
                return "refused", rest
    if any(m.startswith("Remounted FS as ") for m in logged):
        return "accepted", None
    return "not reached", "the run ended before it read the package"


def reached_installer(run_lines):
    return any(m in ("Successful firmware upgrade", "Unsuccessful firmware upgrade")
               for m in messages(run_lines))
