"""The report of a simulated upgrade: one model, printed as text or JSON.

The model is the dataclasses below; the JSON document (schema version 1,
docs/simulated-upgrade.md) is Document in the one serialised form, and its
JSON Schema, made from the same dataclasses, ships beside this module as
report.schema.json (python3 -m workstation.report writes it; a test checks
it). The text prints each rehearsal's sections, and with several a table.
"""

import json
import os
import sys
from dataclasses import dataclass, field
from typing import Literal, Optional, Union

from workstation import serialised, tree
from workstation.events import CommandKind, StartFailure, StoredCounter, Supplied
from workstation.rehearsal import counter, watchdog
from workstation.serialised import JSON, json_name, omitted_when_none

SCHEMA_VERSION: Literal[2] = 2
SCHEMA_FILE = os.path.join(os.path.dirname(os.path.realpath(__file__)), "report.schema.json")
SCHEMA_ID = "https://vexo.example/upgrade/rehearsal-report.schema.json"
SHOWN_PER_FOLDER = 12
LED_CYCLE_WRITES = 16
OutcomeKind = Literal["upgraded", "failed", "refused", "cannot-rehearse", "unknown"]


@dataclass
class Outcome:
    """How the run ended for the release: its kind, the exit status it gives
    and its text."""

    kind: OutcomeKind
    exit_status: int
    text: str


@dataclass
class Origin:
    """The firmware the router ran: its version file's first line, the
    branch of a known build of /usr/bin/zadu, and both as text."""

    version: Optional[str]
    zadu_build: Optional[str]
    text: str


@dataclass
class PackageNote:
    """The package uploaded: its path (None for the sample package) and a
    note."""

    path: Optional[str]
    note: str


@dataclass
class RouterPrograms:
    """Where in the router the programs run from."""

    upgrader: str
    led_flasher: str
    feeder: str


@dataclass
class StoredCounters:
    before: StoredCounter
    after: StoredCounter


@dataclass
class RouterVerdict:
    """The router's keys, its verdict on the package (accepted, refused, not
    checked, not reached) and why, and its stored security counter."""

    keys: list[str]
    verdict: str
    reason: Optional[str]
    stored_counter: StoredCounters


@dataclass
class Signature:
    """The package's signature as upgrade-pack checks it with the keys it
    was checked with, and the router's verdict."""

    state: Optional[str]
    error: Optional[str]  # when the state is "not valid": the reader's reason
    key_id: Optional[str]
    security_counter: Optional[int]
    # The counter is the package's only when a key of the check verified it.
    counter_verified: Optional[bool]
    format: Optional[int]
    checked_with: list[str]
    router: RouterVerdict


@dataclass
class Installer:
    """The package's installer: its command, whether it started (None where
    starts are not recorded), as what, whether the run reached it and it
    succeeded, and the sample installer's record."""

    command: Optional[str]
    started: Optional[bool]
    started_as: Optional[list[str]]
    reached: bool
    succeeded: Optional[bool]
    # As the shell that ran it gave it to the upgrader (negative: the
    # signal that ended the shell); None when it did not run.
    exit_status: Optional[int]
    record: list[str]


@dataclass
class RunEnding:
    """The simulated router's exit status (124 after the watchdog's reset)
    and how the run ended."""

    status: int
    watchdog_reset: bool
    ending: str


@dataclass
class FreeSpace:
    """Free bytes on /: before the run, after the cleanup (None when it did
    not run) and at the end."""

    before: int
    after_cleanup: Optional[int]
    end: Optional[int]


@dataclass
class StandIn:
    """What the router lacks, and what stands in for it."""

    what: str
    stands_in_as: str = field(metadata=json_name("as"))


@dataclass
class Command:
    """A command the run started, in order, and what ran it: the router's
    ARM program (program), a recording stand-in (stand-in), this machine's
    tool in place of the router's (host-tool), or the image's own tool where
    the router records no program starts (image-tool)."""

    kind: CommandKind
    command: str


# How the text marks each command that is not the router's own program.
COMMAND_MARKS = {"stand-in": "  (stand-in)", "host-tool": "  (this machine's tool)"}


@dataclass
class FlashUse:
    """The flash's use on /, as the virtual router's kernel gave it: when
    (start, remount, end, after recovery), its free and whole bytes, and the
    mount options of / (None after recovery)."""

    moment: str
    free: int
    size: int
    options: Optional[str]


@dataclass
class Router:
    """Which router the run ran on: the simulated router (this machine's
    kernel) or the virtual router (workstation/vm), with its stand-ins and,
    for the virtual router, the flash's use."""

    kind: Literal["simulated", "virtual"]
    machine: str
    kernel: str
    flash: str
    stand_ins: list[StandIn]
    flash_use: list[FlashUse]


@dataclass
class Leds:
    """led-flasher's writes to the LED class, by what they showed."""

    writes: int
    status_green: int
    status_red: int
    failed: int
    first_cycle: list[str]


@dataclass
class Watchdog:
    """The watchdog count at the end, the firmware's, the simulated router's
    notes on it and the feeder's record."""

    count_ms: Optional[int]
    firmware_count_ms: int
    notes: list[str]
    feeder: list[str]


@dataclass
class Capped:
    cut: int
    combinations: int
    taken: int


@dataclass
class ModelExploration:
    """One model of the flash explored: what it keeps, its cut points, the
    crash states explored, those with a window, and the capped cuts."""

    model: str
    means: str
    cut_points: int
    states: int
    violating_states: int
    capped: list[Capped]


@dataclass
class WindowEnd:
    """The event that opens or closes a window, and the command that made it."""

    event: str
    command: Optional[str]


@dataclass
class Window:
    """A window in which a power cut leaves a file the installer wrote
    empty, torn, missing or changed."""

    check: str
    kind: str
    path: str
    model: str
    cut_points: int
    states: int
    opened_by: Optional[WindowEnd] = field(metadata=json_name("from"))
    until: Optional[WindowEnd]
    command: Optional[str]


CutWhen = Literal["before", "after"]
Agreement = Literal["both", "model only", "UBIFS only"]


@dataclass
class FlashStep:
    """A call of the installer's that changes or fixes the flash, as the
    virtual router's recording run numbered it among all the run's steps:
    the call, its path (None for a sync), a rename's or link's second name,
    and the command that made it."""

    step: int
    call: str
    path: Optional[str]
    target: Optional[str]
    command: str


@dataclass
class FileFound:
    """A file the installer wrote, and what the next boot found wrong with
    it: empty, torn, missing or changed."""

    path: str
    kind: str


@dataclass
class FlashCut:
    """One power cut on the virtual router: at which of the steps, before
    or after its call, whether the flash settled first (UBIFS's write-buffer
    timers run out; unsynced data stays unwritten), the command at that
    step, whether the run reached it, and what the next boot, after UBIFS's
    recovery, found wrong in the installer's files (nothing when it was not
    reached)."""

    step: int
    when: CutWhen
    settle: bool
    command: str
    reached: bool
    found: list[FileFound]


@dataclass
class WindowSeen:
    """A model's window for one file and kind: the model, its cut points and
    the command that opened it."""

    model: str
    cut_points: int
    command: Optional[str]


@dataclass
class CutSeen:
    """A cut on UBIFS that found a file so: its step, before or after the
    call, settled or not, and the command at that step."""

    step: int
    when: CutWhen
    settle: bool
    command: str


@dataclass
class Comparison:
    """One file the installer wrote and one thing wrong with it, as the
    models' windows and the cuts on UBIFS found it, and where they agree:
    both, the models only or UBIFS only."""

    path: str
    kind: str
    agreement: Agreement
    windows: list[WindowSeen]
    cuts: list[CutSeen]


@dataclass
class UbifsCuts:
    """The installer under power cuts on the virtual router's UBIFS: a cut
    campaign over the installer's steps (ran false with error saying why it
    could not be made), the steps, the files held to the check, every cut
    and what it found, and the comparison with the models' windows."""

    ran: bool
    error: Optional[str]
    steps: list[FlashStep]
    files: list[str]
    cuts: list[FlashCut]
    comparison: list[Comparison]


@dataclass
class PowerCuts:
    """The installer under power cuts, as the crash-state explorer found it
    and, with --vm, as cuts on the virtual router's UBIFS found it."""

    explored: bool
    error: Optional[str]
    installer: Optional[str]
    files: list[str]
    replay_matches_kept_root: Optional[bool]
    differences: list[str]
    models: list[ModelExploration]
    windows: list[Window]
    ubifs: Optional[UbifsCuts] = field(default=None, metadata=omitted_when_none())


@dataclass
class Rehearsal:
    """One simulated router's run: the sample router (image None) or a
    rehearsal on an image."""

    image: Optional[str]
    package: PackageNote
    arch: Literal["armhf", "host"]
    router: Router
    programs: RouterPrograms
    supplied: list[Supplied]
    origin: Origin
    signature: Signature
    installer: Installer
    power_cuts: Optional[PowerCuts]
    start_failures: list[StartFailure]
    # What keeps the rehearsal from being sure (with --strict, the outcome
    # is then cannot rehearse).
    warnings: list[str]
    outcome: Outcome
    run: RunEnding
    free_space: FreeSpace
    folders: list[tree.FolderChanges]
    changes: list[tree.Change]
    upgrade_log: list[str]
    working_log: list[str]
    commands: list[Command]
    syslog: list[str]
    console: list[str]
    leds: Leds
    watchdog: Watchdog
    kept: Optional[str]
    duration_seconds: float


@dataclass
class SetupFailure:
    """A simulated router that could not be set up, or a run that could not
    start: why, the console, and the outcome (cannot rehearse)."""

    image: Optional[str]
    setup_error: str
    console: list[str]
    outcome: Outcome
    origin: Optional[Origin] = field(default=None, metadata=omitted_when_none())
    duration_seconds: Optional[float] = field(default=None, metadata=omitted_when_none())


Result = Union[Rehearsal, SetupFailure]


@dataclass
class Document:
    """The report of a simulated upgrade or rehearsal: its exit status (the
    worst of the rehearsals') and one rehearsal per image."""

    schema_version: Literal[2]
    exit_status: int
    rehearsals: list[Result]


def document(rehearsals: list[Result]) -> Document:
    worst = max((r.outcome.exit_status for r in rehearsals), default=0)
    return Document(SCHEMA_VERSION, worst, rehearsals)


def write_json(path: str, rehearsals: list[Result]) -> None:
    serialised.write(path, document(rehearsals), indent=2)


def schema() -> JSON:
    """The JSON Schema of the JSON document."""
    return serialised.schema(Document, SCHEMA_ID, "The report of a simulated upgrade or rehearsal")


def schema_text() -> str:
    return json.dumps(schema(), indent=2) + "\n"


def _describe(entry: tree.Entry) -> str:
    if entry.kind == "link":
        return f"link to {entry.target}"
    owner = f"owner {entry.owner}:{entry.group}"
    if entry.kind == "directory":
        return f"directory, mode {entry.mode}, {owner}"
    if entry.kind == "file":
        digest = (entry.digest or "").split(":", 1)[-1][:12]
        return f"file of {entry.size} bytes, mode {entry.mode}, {owner}, sha256 {digest}"
    return f"{entry.kind}, mode {entry.mode}, {owner}"


def _section(out: list[str], title: str) -> None:
    out.append("")
    out.append(f"== {title} ==")


def _lines(out: list[str], lines: list[str], empty: str) -> None:
    out.extend(lines if lines else [empty])


def _count(n: int, what: str) -> str:
    return f"{n} {what}{'' if n == 1 else 's'}"


def _stored_counter(stored: StoredCounter) -> str:
    if stored.state == "sound":
        return f"{stored.value} ({counter.PATH})"
    return f"0, as {counter.PATH} is {stored.state}"


def _power_cuts(out: list[str], cuts: PowerCuts) -> None:
    _section(out, "Power cuts during the installer")
    if not cuts.explored:
        out.append(cuts.error or "")
        return
    if not cuts.installer:
        out.append("(the installer did not run: nothing to explore)")
        return
    out.append(f"the installer: {cuts.installer}")
    files = ", ".join(cuts.files) or "none"
    out.append(f"the files it wrote that last beyond it: {files}")
    if not cuts.replay_matches_kept_root:
        out.append("the replay of the run does not end with the root the run left, so these "
                   "windows are not to be trusted:")
        out.extend(f"  {d}" for d in cuts.differences)
    windows = cuts.windows
    if windows:
        out.append(f"a power cut leaves one of them empty, torn or missing in "
                   f"{_count(len(windows), 'window')}, each from one event to another (the command "
                   "that made it in parentheses):")
    else:
        out.append("no power cut leaves one of them empty, torn or missing")
    for w in windows:
        opened = w.opened_by.event if w.opened_by else "the start of the run"
        closed = w.until.event if w.until else "the end of the run"
        out.append(f"  {w.path} {w.kind}, model {w.model}, "
                   f"{_count(w.cut_points, 'cut point')}: from {opened} until {closed}")
    for m in cuts.models:
        capped = f", {_count(len(m.capped), 'cut')} capped" if m.capped else ""
        out.append(f"model {m.model} ({m.means}): {_count(m.states, 'crash state')} at "
                   f"{_count(m.cut_points, 'cut point')}{capped}, "
                   f"{m.violating_states} with a window")
    if cuts.ubifs:
        _ubifs(out, cuts.ubifs)


def _step_text(step: FlashStep) -> str:
    names = " to ".join(n for n in (step.path, step.target) if n)
    return f"{step.call} {names}" if names else step.call


def _ubifs(out: list[str], ubifs: UbifsCuts) -> None:
    _section(out, "Power cuts during the installer on the virtual router's UBIFS")
    if not ubifs.ran:
        out.append(ubifs.error or "")
        return
    if not ubifs.steps:
        out.append("the installer changed nothing on the flash in the recording run: "
                   "nothing to cut")
        return
    out.append(f"the installer's {_count(len(ubifs.steps), 'step')} on the flash, as the "
               "recording run numbered them:")
    out.extend(f"  step {s.step}: {_step_text(s)} ({s.command})" for s in ubifs.steps)
    steps = {s.step: s for s in ubifs.steps}
    reached = sum(c.reached for c in ubifs.cuts)
    out.append(f"{_count(len(ubifs.cuts), 'cut')} ({reached} reached), each followed by a boot "
               "of the same flash after UBIFS's recovery:")
    for c in ubifs.cuts:
        if not c.reached:
            found = "not reached"
        else:
            found = ", ".join(f"{f.path} {f.kind}" for f in c.found) or "nothing wrong"
        step = f" ({_step_text(steps[c.step])})" if c.step in steps else ""
        out.append(f"  {c.when} step {c.step}{step}, {'settled' if c.settle else 'at once'}: "
                   f"{found}")
    if not ubifs.comparison:
        out.append("neither the models nor the cuts on UBIFS leave a file the installer wrote "
                   "empty, torn or missing")
        return
    out.append("by file and kind, the models' windows beside the cuts on UBIFS that found it:")
    for item in ubifs.comparison:
        models = ", ".join(f"{w.model} ({_count(w.cut_points, 'cut point')})" for w in item.windows)
        opened = ", ".join(dict.fromkeys(w.command for w in item.windows if w.command))
        seen = ", ".join(f"{c.when} step {c.step} {'settled' if c.settle else 'at once'} "
                         f"({c.command})" for c in item.cuts)
        out.append(f"  {item.path} {item.kind}: {item.agreement}; "
                   + (f"models {models}" + (f" from {opened}" if opened else "") if models
                      else "no model's window") + "; "
                   + (f"UBIFS at {_count(len(item.cuts), 'cut')}: {seen}" if seen
                      else "no cut on UBIFS"))
    tally = {kind: sum(1 for i in ubifs.comparison if i.agreement == kind)
             for kind in ("both", "model only", "UBIFS only")}
    out.append(f"{len(ubifs.comparison)} files and kinds: " + ", ".join(
        f"{n} {kind}" for kind, n in tally.items()))


def _signature(out: list[str], sig: Signature) -> None:
    _section(out, "Package signature")
    checked = ", ".join(sig.checked_with) or "no key"
    signer = f", signed by key {sig.key_id}" if sig.key_id else ""
    why = f": {sig.error}" if sig.error else ""
    out.append(f"the package: {sig.state}{why}{signer} (checked with {checked})")
    if sig.format is not None:
        caveat = "" if sig.counter_verified else ", unverified: no key of the check signed it"
        out.append(f"its security counter: {sig.security_counter} (trailer format {sig.format})"
                   f"{caveat}")
    router = sig.router
    if router.keys:
        out.append(f"the router was built with the keys {', '.join(router.keys)}: "
                   "it installs only what one of them signed")
    else:
        out.append("the router was built without keys: it checks no signature "
                   "(--key PUBLIC builds one with those keys)")
    stored = router.stored_counter
    out.append(f"the router's security counter: {_stored_counter(stored.before)}"
               + ("" if router.keys else " (a router without keys never checks it)"))
    if stored.after != stored.before:
        out.append(f"  after the run: {_stored_counter(stored.after)}")
    out.append(f"the router's verdict: {router.verdict}"
               + (f" ({router.reason})" if router.reason else ""))


def _installer(out: list[str], inst: Installer) -> None:
    _section(out, "Installer")
    if inst.exit_status is not None:
        out.append(f"{inst.command}: exit status {inst.exit_status}")
    if inst.record:
        out.extend(f"sample installer: {line}" for line in inst.record)
    elif inst.started:
        out.append(f"started as {' '.join(inst.started_as or [])}")
        out.append("(the package's own installer; it keeps no record here)")
    elif inst.started is False and inst.reached:
        out.append("the installer did not start (see the programs that could not start)")
    elif inst.reached:
        out.append("(the run went on to the installer; this router records no program starts)")
    else:
        out.append("(the installer did not run)")


def _leds(out: list[str], leds: Leds) -> None:
    _section(out, "LEDs")
    if leds.writes:
        out.append(f"led-flasher made {leds.writes} writes to the LED class:")
        out.append(f"  status green, signal LEDs red: {leds.status_green} times")
        out.append(f"  status red, signal LEDs green: {leds.status_red} times "
                   "(alternating every half second)")
        if leds.failed:
            out.append(f"  {leds.failed} writes failed")
        out.append("  first cycle:")
        out.extend("    " + w.replace("/sys/class/leds/", "", 1) for w in leds.first_cycle)
    else:
        out.append("(led-flasher wrote nothing: it was not started)")


def _watchdog(out: list[str], dog: Watchdog) -> None:
    _section(out, "Watchdog")
    count = dog.count_ms if dog.count_ms is not None else "(unreadable)"
    out.append(f"count in the SoC's register at {watchdog.COUNT_AT:#x} now: {count} ms "
               f"(the firmware ran with {dog.firmware_count_ms})")
    out.extend(f"  {line}" for line in dog.notes)
    if dog.feeder:
        out.extend(f"  watchdog feeder: {line}" for line in dog.feeder)
    else:
        out.append("  watchdog feeder: never started")


def _changes(out: list[str], r: Rehearsal) -> None:
    _section(out, "Files changed on the router, by top-level folder, largest first")
    if not r.folders:
        out.append("  (nothing changed)")
    for folder in r.folders:
        out.append(f"  {folder.folder}: {folder.added} added, {folder.removed} removed, "
                   f"{folder.changed} changed")
        items = [c for c in r.changes if tree.top_folder(c.path) == folder.folder]
        for change in items[:SHOWN_PER_FOLDER]:
            now = change.after or change.before
            assert now is not None
            line = f"    {change.kind:<8} {change.path} ({_describe(now)}"
            if change.kind == "changed" and change.before is not None:
                line += f", was {_describe(change.before)}"
            out.append(line + ")")
        if len(items) > SHOWN_PER_FOLDER:
            out.append(f"    ... and {len(items) - SHOWN_PER_FOLDER} more")


def _compression(options: str) -> str:
    """The flash's compression, from the mount options of /."""
    found = [o.split("=", 1)[1] for o in options.split(",") if o.startswith("compr=")]
    return f"compression {found[-1]}" if found else "its default compression"


def _router(out: list[str], router: Router) -> None:
    _section(out, "Router")
    name = "the virtual router" if router.kind == "virtual" else "the simulated router"
    out.append(f"{name}: {router.machine}")
    out.append(f"  kernel: {router.kernel}")
    out.append(f"  flash: {router.flash}")
    out.append("  stand-ins for what it lacks:")
    out.extend(f"    {s.what}: {s.stands_in_as}" for s in router.stand_ins)
    if router.flash_use:
        out.append("  the flash's use on /, at each change of its mounts:")
        for use in router.flash_use:
            mounted = f", {_compression(use.options)}" if use.options is not None else ""
            out.append(f"    {use.moment:<15} {use.size - use.free:>10} bytes used, "
                       f"{use.free:>10} free{mounted}")


def text(r: Result) -> str:
    out: list[str] = []
    if isinstance(r, SetupFailure):
        _section(out, "Set-up")
        out.extend(r.console)
        out.append(r.outcome.text)
        return "\n".join(out) + "\n"
    _router(out, r.router)
    _signature(out, r.signature)

    _section(out, "Upgrade log: /var/log/upgrade_log")
    _lines(out, r.upgrade_log, "(none)")
    if r.working_log:
        out.append("(still in /tmp/upgrade_log:)")
        out.extend(r.working_log)
    _section(out, "Commands run, in order")
    out.extend(f"{n:3d}  {c.command}{COMMAND_MARKS.get(c.kind, '')}"
               for n, c in enumerate(r.commands, 1))
    _section(out, "Syslog")
    _lines(out, r.syslog, "(nothing)")
    _section(out, "Console of the router (upgrader's output, simulated router's notes)")
    out.extend(r.console)

    _installer(out, r.installer)
    if r.power_cuts:
        _power_cuts(out, r.power_cuts)
    if r.start_failures:
        _section(out, "Programs of the router that could not start")
        out.extend(f"  {f.program}: {f.reason}" for f in r.start_failures)
    if r.warnings:
        _section(out, "Warnings: what keeps the rehearsal from being sure (--strict refuses)")
        out.extend(f"  {w}" for w in r.warnings)
    _leds(out, r.leds)
    _watchdog(out, r.watchdog)
    if r.supplied:
        _section(out, "Supplied by the rehearsal for the router's build (this machine's "
                      "Debian armhf libraries)")
        out.extend(f"  {s.path} (from {s.source})" for s in r.supplied)
    _changes(out, r)

    _section(out, "Free space on /")
    free = r.free_space
    out.append(f"  before the run:     {free.before} bytes")
    out.append("  after the cleanup:  " + (f"{free.after_cleanup} bytes" if free.after_cleanup
                                           is not None else "(the cleanup did not run)"))
    out.append("  at the end:         " + (f"{free.end} bytes" if free.end is not None else "?"))

    _section(out, "Outcome")
    out.append(f"{r.outcome.text}; {r.run.ending}.")
    if r.kept:
        out.append(f"The simulated root is kept in {r.kept} (the simulator's records under "
                   f"{r.kept}/sim).")
    return "\n".join(out) + "\n"


def table(rehearsals: list[Result]) -> str:
    """One line per image: image, origin, outcome, exit status, duration."""
    rows = [("image", "origin", "outcome", "exit", "seconds")]
    for r in rehearsals:
        origin = r.origin.text if r.origin else "?"
        rows.append((r.image or "(sample router)", origin, r.outcome.kind,
                     str(r.outcome.exit_status), f"{r.duration_seconds or 0:.0f}"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    worst = max(r.outcome.exit_status for r in rehearsals)
    return "\n".join(lines) + f"\nexit status: {worst} (the worst of them)\n"


def main() -> None:
    """python3 -m workstation.report [--check]: writes the report's JSON
    Schema to report.schema.json, or with --check fails when that file is
    not the schema of the dataclasses."""
    if sys.argv[1:] == ["--check"]:
        with open(SCHEMA_FILE, encoding="utf-8") as f:
            if f.read() != schema_text():
                print(f"{SCHEMA_FILE} is not the report's schema: python3 -m workstation.report "
                      "writes it", file=sys.stderr)
                sys.exit(1)
        return
    with open(SCHEMA_FILE, "w", encoding="utf-8") as f:
        f.write(schema_text())


if __name__ == "__main__":
    main()
