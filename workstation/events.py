"""What a run of the simulated router leaves on record, as typed events:
what the set-up found before the run (Layout, written by
workstation/rehearsal/hooks.py for workstation/rehearsal/run.py), and the
run's own records, each read here once into events: the upgrade log's
lines (LogEvent), the commands run (CommandRecord), the programs started
(ProgramStart) and those that could not start (StartFailure). The outcome is decided from these events
(workstation/rehearsal/outcome.py), never from the records' text.

The upgrader tells the course of a run only in its upgrade log, so this is
the one place that knows its messages: LOG_EVENTS names the event of each,
the first that matches deciding.
"""

import re
import urllib.parse
from dataclasses import dataclass, field
from typing import Literal, Optional

from workstation.serialised import json_name


@dataclass
class StoredCounter:
    """A keyed router's stored security counter: its value, and "sound" or
    why it counts 0 (missing, damaged, ...)."""

    value: int
    state: str


@dataclass
class Supplied:
    """A library or loader the rehearsal copied into the router for its
    build, and where on this machine it came from."""

    path: str
    source: str = field(metadata=json_name("from"))


@dataclass
class Layout:
    """What the set-up laid out and found, before the run changed anything."""

    upgrader: str
    led_flasher: str
    feeder: str
    supplied: list[Supplied]
    free_before: int
    version: Optional[str]
    zadu_sha1: Optional[str]
    security_counter: StoredCounter
    # The router's tools that the run takes from an image and the image
    # lacks on its PATH.
    missing_tools: list[str]


EventKind = Literal[
    "run-start", "installer-failed", "upgraded", "extraction-failed", "signature-refused",
    "counter-refused", "package-invalid", "no-package", "too-little-space", "cleanup-failed",
    "origin-refused", "package-read", "free-space", "other"]


@dataclass
class LogEvent:
    """A line of the upgrade log: its event, what followed the message's
    known text (a refusal's reason, the free bytes), and the message, its
    time stamp left off."""

    kind: EventKind
    detail: str
    message: str


STAMP = re.compile(r"^\S+ \S+ - ")
# (event, the message: a pattern whose first group, if any, is the detail).
LOG_MESSAGES: tuple[tuple[EventKind, str], ...] = (
    ("run-start", r"Upg: V0\.1\.0: Beginning upgrade"),
    ("installer-failed", r"Unsuccessful firmware upgrade(.*)"),
    ("upgraded", r"Successful firmware upgrade(.*)"),
    ("extraction-failed", r"Unable to extract files: (.*)"),
    ("signature-refused",
     r"Unable to parse file: ((not signed|unknown key|signature does not match).*)"),
    ("counter-refused",
     r"Unable to parse file: (security counter \d+ is below the router's \d+)"),
    ("package-invalid", r"Unable to parse file: (.*)"),
    ("no-package", r"Unable to locate upgrade file(.*)"),
    ("too-little-space", r"Unable to sufficiently cleanup the OS(.*)"),
    ("cleanup-failed", r"Failed during OS cleanup(.*)"),
    ("origin-refused", r"Upgrade Error: Modem is not running valid origin version(.*)"),
    ("package-read", r"Remounted FS as (.*)"),
    ("free-space", r"FreeSpace: (.*)"),
)
LOG_EVENTS = tuple((kind, re.compile(pattern)) for kind, pattern in LOG_MESSAGES)


def log_event(line: str) -> LogEvent:
    message = STAMP.sub("", line, count=1)
    for kind, pattern in LOG_EVENTS:
        found = pattern.fullmatch(message)
        if found:
            return LogEvent(kind, found.group(1) if pattern.groups else "", message)
    return LogEvent("other", message, message)


def this_run(log_lines: list[str]) -> list[LogEvent]:
    """The events of the last run: a router's log holds earlier runs' too."""
    events = [log_event(line) for line in log_lines]
    starts = [i for i, e in enumerate(events) if e.kind == "run-start"]
    return events[starts[-1]:] if starts else events


CommandKind = Literal["program", "stand-in", "host-tool", "image-tool"]


@dataclass
class CommandRecord:
    """A command of the run, as /sim/commands holds them in the order they
    ran: an ARM program the kernel started (its path, then its arguments,
    the first the name it was started by), or a tool of the router run
    through its script (the tool, then its arguments): a recording
    stand-in, this machine's tool or the image's own."""

    kind: CommandKind
    path: str
    argv: list[str]


COMMAND_KINDS: tuple[CommandKind, ...] = ("program", "stand-in", "host-tool", "image-tool")


def command_records(records: list[str]) -> list[CommandRecord]:
    """/sim/commands's lines: the kind, the path, then the arguments, each
    percent-encoded, separated by spaces."""
    found = []
    for line in records:
        fields = [urllib.parse.unquote_to_bytes(f).decode(errors="replace") for f in line.split(" ")]
        kind = next((k for k in COMMAND_KINDS if k == fields[0]), None)
        if kind is not None and len(fields) > 1:
            found.append(CommandRecord(kind, fields[1], fields[2:]))
    return found


@dataclass
class ProgramStart:
    """An ARM program the kernel started in the router: its path and its
    arguments, the first the name it was started by."""

    path: str
    argv: list[str]


def program_starts(commands: list[CommandRecord]) -> list[ProgramStart]:
    return [ProgramStart(c.path, c.argv) for c in commands if c.kind == "program"]


@dataclass(frozen=True)
class StartFailure:
    """A program of the router that could not start, and why."""

    program: str
    reason: str


# What each loader and shell says when a program cannot start, as the
# router's console shows it: (pattern, the group naming the program, the
# group giving the reason).
CONSOLE_START_FAILURES = (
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
    (re.compile(r"(?:^|: )'?(/[^\s':]+)'?: (?:cannot execute binary file: )?(Exec format error)$"),
     1, 2),
)


def console_start_failures(console_lines: list[str]) -> list[StartFailure]:
    """Each program the console shows could not start, once, in order."""
    found: list[StartFailure] = []
    for line in console_lines:
        for pattern, program, reason in CONSOLE_START_FAILURES:
            hit = pattern.search(line)
            if hit:
                entry = StartFailure(hit.group(program), hit.group(reason))
                if entry not in found:
                    found.append(entry)
                break
    return found


@dataclass
class SystemCall:
    """A command a process of the router ran through system() (/sim/system),
    and the wait status it returned."""

    command: str
    status: int


def system_calls(records: list[str]) -> list[SystemCall]:
    """/sim/system's lines: the status, a space, the command percent-encoded."""
    calls = []
    for line in records:
        status, _, command = line.partition(" ")
        if status.lstrip("-").isdigit():
            calls.append(SystemCall(urllib.parse.unquote(command), int(status)))
    return calls


def recorded_start_failures(records: list[str]) -> list[StartFailure]:
    """/sim/start-failures's lines: the program, a space, the reason."""
    return [StartFailure(*line.split(" ", 1)) for line in records if " " in line]
