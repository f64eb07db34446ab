"""Power cuts in the virtual router: a cut campaign over one run of a command
(simrouter --vm --power-cuts N [--jobs J] -- COMMAND), and the needs that
what the next boot sees must hold (docs/power-cuts.md).

A campaign is one recording run of the command, then N cut runs. The
recording run is the command's ordinary run in the virtual router, with
libsim-cut.so (simrouter/sim-cut.cpp) preloaded into every process: it
numbers every step that changes the flash or makes a change durable, across
all processes, and records each, and each program start, in
/sim/cut/record (Record). Each cut run boots a fresh copy of the same first
flash with a plan in /sim/cut/plan (Cut: a recorded step, before or after
the call, settled or not; the plan names it by its call, its paths and its
occurrence among the steps alike): at that step the library names the
step on the console and crashes the kernel, so that only what had reached
the flash stays; "settle" first lets UBIFS's write-buffer timers run out. A boot in
mode dump then reads the recovered flash back, and the needs are checked on
it (Needs). The recording run's own root, as the next boot reads it, is held
to them too, as the state at the reset. Several machines run at once, each
with its disks in a folder of its own in the run's tmpfs; all of them go
with the run however it ends.

Interface, for the campaign's users:

- plan(record, count) -> list[Cut]: the cuts spread over the recorded
  steps: two thirds over the durable steps (fsync, fdatasync, rename, link,
  and the unlinks of the log, its room, the start marker, the auto-start
  programs and the security counter), the rest over all the others; each
  cut after or before its step and immediate or settled in turn.
- Needs(record, before, after).check(root, cut) -> list[Violation]: the
  needs on ROOT (a folder), a cut's recovered root or (cut None) the
  recording run's; BEFORE is the root before the run, AFTER the recording
  run's.
- plan_on(record, pattern, count) -> list[Cut]: the cuts at the steps whose
  "CALL PATH [TARGET]" the pattern matches (simrouter's --cuts-on), each
  after its step at once and settled, then before it.
- run_campaign(build, root, work, size, environment, command, count, jobs,
  name) -> Campaign: the whole campaign from the simulated router's inner
  stage; ROOT is then the recording run's root, with the campaign's JSON in
  /sim/cut/campaign.json.
- run_campaign(..., on=PATTERN): the cuts of plan_on(record, PATTERN, count).
- run_campaign(..., in_flash="ubi"): the N cuts come inside the flash's
  own writes instead (workstation/vm/flashcut.py): the recording run counts
  UBI's header writes (Campaign.header_writes) and each cut run has UBI's
  power-cut emulation refuse one of them, spread over the count, and every
  write after it. in_flash="ubifs": each cut run has UBIFS's recovery
  testing cut one of its writes, torn, where its random draw falls (a cut
  whose draw falls past the run's end is reported, not failed).
  Campaign.flash_cuts holds a FlashCutResult for each: the header write (or
  None), whether the cut came, the steps begun then, the violations (the
  needs held as at a cut before the step in progress), what the kernel said
  of the cut and what UBIFS's recovery said.
- installer_plan(record, count) -> list[Cut]: up to COUNT cuts at the
  installer's steps alone (simrouter's --installer-steps), before its first
  step and after each, at once and settled; run_campaign(...,
  installer=True) places them. Each CutResult holds, in installed, every
  name the installer's steps wrote as the cut's next boot found it
  (FileSeen), for checks of the caller's own.
- summary(campaign) -> str: "NAME: N cuts (S settled, I immediate), M
  violations", the recording run's status, steps and times, a line per cut
  (its step, its violations or why it was not reached, its time), then a
  line per violation with its cut; for cuts inside the flash's writes
  "NAME: N cuts inside the flash's writes, R reached, M violations" and one
  line per cut.
- A Campaign's JSON is workstation.serialised's form of the dataclass.

The exit status of simrouter --power-cuts is 0 only when every cut was
reached and no need failed, else 1; the command's own status is the
Campaign's status.
"""

import hashlib
import os
import re
import shutil
import stat
import sys
import tarfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import IO, Dict, List, Literal, Optional, Sequence, Set, Tuple, Union
from urllib.parse import unquote

from workstation import serialised
from workstation.explorer.invariants import AUTO_START_PROGRAMS as PROGRAMS
from workstation.explorer.invariants import (LASTING_LOG, SECURITY_COUNTER, SET_ASIDE,
                                             START_MARKER, SUCCESS_LINE)
from workstation.vm import flashcut, machine

CUT_FOLDER = "sim/cut"
RECORD = "sim/cut/record"
COUNTER = "sim/cut/counter"
PLAN = "sim/cut/plan"
CAMPAIGN_JSON = "sim/cut/campaign.json"
LIBRARY = "libsim-cut.so"
CONSOLE_MARK = "vrouter: cut "
COUNTERS_SIZE = 16  # the steps and the planned step's occurrences

# The router's names beside those the explorer's needs hold: the log's
# folder and the counter's second copy.
LOG_FOLDER = "/var/log"
COUNTERS = (SECURITY_COUNTER, "/etc/upgrade_security_counter")
LOG_ROOM = "/var/log/.upgrade_log.room"
# The installer's name as the upgrader extracts it from a package: the
# process that runs it and its descendants are the installer's.
INSTALLER = "fs-validator"
# A line the upgrader logs: its stamp (the day without a leading zero), then
# the message. A message's own line ends leave lines without a stamp after
# it ("FreeSpace: N\nRequired: M"), an empty one when it ends in a line end.
STAMP = re.compile(rb"[0-9]{7,8} [0-9]{2}:[0-9]{2}:[0-9]{2} - ")

DURABLE_CALLS = ("fsync", "fdatasync", "rename", "link")
# A third of the cuts, at least, go to the other steps: the writes, the
# whole flash's syncs, and the installer's steps, which are seldom durable.
OTHERS_SHARE = 3
# Names whose removal is a durable step of the run.
KEY_PATHS = (LASTING_LOG, START_MARKER, LOG_ROOM, *PROGRAMS,
             *(p + SET_ASIDE for p in PROGRAMS), *COUNTERS)
WRITING_CALLS = ("open", "write", "truncate", "fallocate", "rename", "link", "symlink", "mkdir",
                 "unlink", "rmdir")
# Before or after the step, then settled or not: the order cuts take them.
VARIANTS: Tuple[Tuple[Literal["before", "after"], bool], ...] = (
    ("after", False), ("before", False), ("after", True), ("before", True))
MAX_JOBS = 8
# What one machine of a campaign takes at most: the emulator with its
# machine's memory and code cache, and its copy of the flash and its dump in
# the run's tmpfs.
MACHINE_MEMORY = 5 << 28
DIGEST_BLOCK = 1 << 20
SMALL_FILE = 1 << 20


class CampaignError(Exception):
    pass


def decoded(word: str) -> str:
    """A percent-encoded field of the record ("%" is the empty one)."""
    return "" if word == "%" else unquote(word, errors="surrogateescape")


def encoded(text: str) -> str:
    """TEXT as the record's field, as libsim-cut.so encodes it."""
    data = text.encode(errors="surrogateescape")
    return "".join(f"%{b:02X}" if b <= 0x20 or b == 0x25 or b >= 0x7f else chr(b)
                   for b in data) or "%"


@dataclass
class Step:
    """One step of the recording run: NUMBER counts steps from 1 across all
    processes; LOG_SIZE is the working log's size after it (-1: none);
    RESULT the call's return value or -errno; TARGET a rename's or link's
    second name."""

    number: int
    pid: int
    ppid: int
    command: str
    call: str
    log_size: int
    result: int
    path: str
    target: Optional[str] = field(default=None, metadata=serialised.omitted_when_none())

    def names(self) -> List[str]:
        return [self.path] + ([self.target] if self.target is not None else [])

    def key(self) -> str:
        """The step as a cut's plan names it: its call and its names."""
        return " ".join([self.call, *(encoded(n) for n in self.names())])


@dataclass
class Start:
    """A program's start in the recording run, after NUMBER steps."""

    number: int
    pid: int
    ppid: int
    arguments: List[str]


@dataclass
class Record:
    steps: List[Step]
    starts: List[Start]

    @staticmethod
    def parse(text: str) -> "Record":
        steps: List[Step] = []
        starts: List[Start] = []
        for line in text.splitlines():
            words = line.split(" ")
            try:
                if words[0] == "step" and len(words) in (9, 10):
                    steps.append(Step(int(words[1]), int(words[2]), int(words[3]),
                                      decoded(words[4]), words[5], int(words[6]), int(words[7]),
                                      decoded(words[8]),
                                      decoded(words[9]) if len(words) == 10 else None))
                    continue
                if words[0] == "start" and len(words) >= 4:
                    starts.append(Start(int(words[1]), int(words[2]), int(words[3]),
                                        [decoded(w) for w in words[4:]]))
                    continue
            except ValueError:
                pass
            raise CampaignError(f"a line of the step record is not one: {line!r}")
        steps.sort(key=lambda s: s.number)
        if [s.number for s in steps] != list(range(1, len(steps) + 1)):
            raise CampaignError("the step record misses steps")
        return Record(steps, starts)

    def installer_pids(self) -> Set[int]:
        """The processes of the installer: the one started with its name in
        its arguments and their descendants (a PID used again later by
        another program is not)."""
        installer: Set[int] = set()
        ever: Set[int] = set()
        for start in self.starts:
            if any(INSTALLER in word for word in start.arguments) or start.ppid in installer:
                installer.add(start.pid)
                ever.add(start.pid)
            else:
                installer.discard(start.pid)
        return ever


@dataclass
class Cut:
    step: int
    where: Literal["before", "after"]
    settle: bool

    def plan_text(self, record: "Record") -> str:
        """/sim/cut/plan: the step's occurrence among those of its key, so
        that steps which vary from run to run elsewhere do not move it."""
        key = record.steps[self.step - 1].key()
        occurrence = sum(1 for s in record.steps[:self.step] if s.key() == key)
        return f"{occurrence} {self.where} {'settle' if self.settle else 'now'} {key}\n"

    def made(self, number: int) -> bool:
        """Whether step NUMBER was made when the power went."""
        return number < self.step or (number == self.step and self.where == "after")

    def __str__(self) -> str:
        return f"{self.where} step {self.step}{', settled' if self.settle else ''}"


@dataclass
class Violation:
    """A need that a root fails: what is wrong, at which path, at which cut
    (None: the recording run's root, at the reset)."""

    need: str
    problem: str
    path: str
    cut: Optional[Cut]


@dataclass
class FileSeen:
    """A name that the installer's steps wrote, as a cut's next boot found
    it: its kind, and a regular file's size and digest or a link's target."""

    path: str
    kind: str
    size: int
    digest: str
    link: str


@dataclass
class CutResult:
    cut: Cut
    step: Step
    # The step's number in the cut run: another than the recording's when
    # steps elsewhere varied (a filler's writes, say), the same occurrence
    # of the same step all the same.
    number: Optional[int]
    reached: bool
    problem: Optional[str]  # why a cut was not reached as planned
    violations: List[Violation]
    seconds: float
    installed: List[FileSeen]  # every name the installer wrote, once reached


@dataclass
class FlashCutResult:
    """A cut inside the flash's own writes: UBI refused the run's header
    write NUMBER (the recording run's WRITE) and every write after it, or
    (WRITE None) UBIFS cut one of its own where its draw fell. When it came,
    the run had begun STEPS steps, the last one STEP (None before the
    first); the needs are held as at a cut before step STEPS (CUT)."""

    number: int
    write: Optional[flashcut.HeaderWrite]
    reached: bool
    problem: Optional[str]  # why the cut was not reached or not placed
    came_at: Optional[float]  # seconds since the machine's boot
    log_lines: int  # the working log's lines when it came
    steps: int
    step: Optional[Step]
    cut: Optional[Cut]
    violations: List[Violation]
    recovery: List[str]  # what UBIFS's recovery did, and any error, as the kernel said
    seconds: float
    kernel: List[str] = field(default_factory=list)  # what the kernel said of the cut

    def failed(self) -> bool:
        """Not reached, or reached where its steps are not known: a placed
        cut must come, UBIFS's own may fall past the run's end."""
        return not self.reached and (self.write is not None or self.came_at is not None)


@dataclass
class Campaign:
    name: str
    command: List[str]
    status: int  # the recording run's exit status: the command's
    steps: int
    recording_seconds: float
    seconds: float
    jobs: int
    at_reset: List[Violation]
    cuts: List[CutResult]
    # The cuts inside the flash's own writes (--in-flash), with the header
    # writes of the recording run they were spread over.
    flash_cuts: List[FlashCutResult] = field(default_factory=list)
    header_writes: int = 0

    def violations(self) -> List[Violation]:
        return self.at_reset + [v for c in self.cuts for v in c.violations] + \
            [v for c in self.flash_cuts for v in c.violations]

    def passed(self) -> bool:
        return not self.violations() and all(c.reached for c in self.cuts) and \
            not any(c.failed() for c in self.flash_cuts)


def plan(record: Record, count: int) -> List[Cut]:
    """COUNT cuts spread over the recorded steps, the durable ones first."""
    durable = [s for s in record.steps
               if s.call in DURABLE_CALLS or (s.call == "unlink" and s.path in KEY_PATHS)]
    chosen = spread(durable, count - count // OTHERS_SHARE)
    rest = [s for s in record.steps if s not in chosen]
    chosen += spread(rest, count - len(chosen))
    chosen.sort(key=lambda s: s.number)
    cuts = [Cut(s.number, *VARIANTS[i % len(VARIANTS)]) for i, s in enumerate(chosen)]
    # More cuts than steps: the same steps again, each in its next variant.
    for turn in range(1, len(VARIANTS)):
        cuts += [Cut(s.number, *VARIANTS[(i + turn) % len(VARIANTS)])
                 for i, s in enumerate(chosen)][:max(count - len(cuts), 0)]
    return cuts[:count]


# The cuts at a step that a campaign's pattern chose, in this order.
CHOSEN_VARIANTS: Tuple[Tuple[Literal["before", "after"], bool], ...] = (
    ("after", False), ("after", True), ("before", False), ("before", True))


def plan_on(record: Record, pattern: str, count: int) -> List[Cut]:
    """Up to COUNT cuts at the steps whose "CALL PATH [TARGET]" PATTERN
    matches (re.search), in their order: each after its step at once and
    settled, then before it, then the next step."""
    chosen = [s for s in record.steps if re.search(pattern, " ".join([s.call, *s.names()]))]
    return [Cut(s.number, where, settle) for s in chosen
            for where, settle in CHOSEN_VARIANTS][:count]


def installer_plan(record: Record, count: int) -> List[Cut]:
    """Up to COUNT cuts over the installer's steps alone: before its first
    and after each (spread over them when there are more), immediate and
    settled. A cut before a step leaves what a cut after the one before it
    leaves, so only the first is cut before."""
    installer = record.installer_pids()
    steps = [s for s in record.steps if s.pid in installer]
    if not steps or count < 2:
        return []
    settles = (False, True)
    cuts = [Cut(steps[0].number, "before", settle) for settle in settles]
    cuts += [Cut(s.number, "after", settle) for s in spread(steps, count // 2 - 1)
             for settle in settles]
    return cuts[:count]


def spread(steps: Sequence[Step], count: int) -> List[Step]:
    """Up to COUNT of STEPS, evenly spaced, the first and the last among them."""
    if count <= 0 or not steps:
        return []
    if count >= len(steps):
        return list(steps)
    if count == 1:
        return [steps[len(steps) // 2]]
    return [steps[round(i * (len(steps) - 1) / (count - 1))] for i in range(count)]


@dataclass
class Entry:
    """What a root holds at a path, never followed: its kind, and a
    regular file's size, digest and (small) data."""

    kind: Literal["missing", "file", "folder", "link", "other"]
    size: int = 0
    digest: str = ""
    data: bytes = b""
    link: str = ""

    def same(self, other: "Entry") -> bool:
        return (self.kind, self.size, self.digest, self.link) == \
            (other.kind, other.size, other.digest, other.link)


def look(root: str, path: str) -> Entry:
    """The entry at PATH (absolute) in ROOT, each folder on the way opened
    without following a link: a root the router wrote may link anywhere."""
    parts = [p for p in path.split("/") if p]
    if not parts:
        return Entry("folder")
    try:
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return Entry("missing")
    try:
        for part in parts[:-1]:
            try:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=fd)
            except OSError:
                return Entry("missing")
            os.close(fd)
            fd = inner
        try:
            st = os.stat(parts[-1], dir_fd=fd, follow_symlinks=False)
        except OSError:
            return Entry("missing")
        if stat.S_ISLNK(st.st_mode):
            return Entry("link", link=os.readlink(parts[-1], dir_fd=fd))
        if stat.S_ISDIR(st.st_mode):
            return Entry("folder")
        if not stat.S_ISREG(st.st_mode):
            return Entry("other")
        file_fd = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                          dir_fd=fd)
        with os.fdopen(file_fd, "rb") as f:
            return file_entry(f)
    finally:
        os.close(fd)


def file_entry(f: IO[bytes]) -> Entry:
    digest = hashlib.sha256()
    data = b""
    size = 0
    while True:
        block = f.read(DIGEST_BLOCK)
        if not block:
            break
        digest.update(block)
        if size < SMALL_FILE:
            data += block
        size += len(block)
    return Entry("file", size, digest.hexdigest(), data if size <= SMALL_FILE else b"")


def dumped_entries(archive: str, paths: Set[str]) -> Dict[str, Entry]:
    """The entries at PATHS in ARCHIVE, the tar of a root that a dump boot
    wrote, read without unpacking it: a name under a link in the archive is
    not there, as look() never follows one."""
    entries: Dict[str, Entry] = {}
    with tarfile.open(archive, "r:") as tar:
        for member in tar:
            path = "/" + member.name.lstrip(".").strip("/")
            if path not in paths:
                continue
            if member.issym():
                entries[path] = Entry("link", link=member.linkname)
            elif member.isdir():
                entries[path] = Entry("folder")
            elif member.isfile() or member.islnk():
                f = tar.extractfile(member)
                entries[path] = file_entry(f) if f is not None else Entry("other")
            else:
                entries[path] = Entry("other")
    return entries


def messages(log: bytes) -> List[bytes]:
    """LOG's lines without their stamps, the last line's part after its line
    end left out."""
    out = []
    for line in log.split(b"\n")[:-1]:
        stamp = STAMP.match(line)
        out.append(line[stamp.end():] if stamp else line)
    return out


@dataclass
class SyncPoint:
    """Where the log's new copy, opened at step BEGIN with the working log's
    LINES, is on the flash from step END on (the log's folder fsynced, or
    the rename itself when no fsync follows)."""

    begin: int
    end: int
    lines: int


class Needs:
    """The needs of docs/power-cuts.md on what a cut leaves, from the
    recording run's RECORD, the root BEFORE it and the root AFTER it."""

    def __init__(self, record: Record, before: str, after: str) -> None:
        self.record = record
        self.earlier = look(before, LASTING_LOG).data
        self.final_log = look(after, LASTING_LOG).data
        self.run_messages = messages(self.final_log[len(self.earlier):]) \
            if self.final_log.startswith(self.earlier) else messages(self.final_log)
        self.sync_points = self._sync_points()
        self.marker_from = self._marker_from(before)
        self.program_versions = {
            p: [e for e in (look(root, name) for root in (before, after)
                            for name in (p, p + SET_ASIDE)) if e.kind == "file"]
            for p in PROGRAMS}
        installer = record.installer_pids()
        self.installed = sorted({name for s in record.steps if s.pid in installer
                                 and s.call in WRITING_CALLS for name in s.names()})
        self.installed_after = {p: look(after, p) for p in self.installed}
        self.counters = {p: (look(before, p), look(after, p)) for p in COUNTERS}
        logged = [s.log_size for s in record.steps if s.log_size >= 0]
        self.whole_run = logged[-1] if logged else -1

    def _sync_points(self) -> List[SyncPoint]:
        steps = self.record.steps
        points = []
        for i, s in enumerate(steps):
            if s.call != "rename" or s.target != LASTING_LOG:
                continue
            opened = [o for o in steps[:i] if o.pid == s.pid and o.call == "open"
                      and o.path == s.path]
            if not opened:
                continue
            begin = opened[-1]
            end = s.number
            later = [n for n in steps[i + 1:] if n.pid == s.pid]
            if later and later[0].call == "fsync" and later[0].path == LOG_FOLDER:
                end = later[0].number
            lines = self.final_log[:max(begin.log_size, 0)].count(b"\n") - self.earlier.count(b"\n")
            points.append(SyncPoint(begin.number, end, max(lines, 0)))
        return points

    def _marker_from(self, before: str) -> Optional[int]:
        """The first step from which the start marker must stand (0: from
        the start), or None when it never must."""
        if look(before, START_MARKER).kind != "missing":
            return 0
        firsts = [s.number for s in self.record.steps
                  if s.call == "rename" and s.path in PROGRAMS and s.target == s.path + SET_ASIDE]
        installer = self.record.installer_pids()
        firsts += [s.number + 1 for s in self.record.starts if s.pid in installer]
        return min(firsts) if firsts else None

    def paths(self) -> Set[str]:
        """Every path the needs look at."""
        return {LASTING_LOG, START_MARKER, *COUNTERS, *self.installed,
                *(name for p in PROGRAMS for name in (p, p + SET_ASIDE))}

    def check(self, root: Union[str, Dict[str, Entry]], cut: Optional[Cut]) -> List[Violation]:
        """The needs on ROOT, a folder or the entries at paths() (missing
        where absent), as CUT left it (None: at the reset)."""
        violations: List[Violation] = []

        def at(path: str) -> Entry:
            if isinstance(root, str):
                return look(root, path)
            return root.get(path, Entry("missing"))

        def violation(need: str, problem: str, path: str) -> None:
            violations.append(Violation(need, problem, path, cut))

        def made(number: int) -> bool:
            return cut is None or cut.made(number)

        log = at(LASTING_LOG)
        text = log.data
        ours = text[len(self.earlier):] if text.startswith(self.earlier) else b""
        succeeded = SUCCESS_LINE in messages(ours)
        if log.kind != "file":
            violation("log", f"the lasting log is {log.kind}", LASTING_LOG)
        elif not text:
            violation("log", "the lasting log is empty", LASTING_LOG)
        elif not text.startswith(self.earlier):
            violation("log", "the lasting log lacks the earlier runs' lines", LASTING_LOG)
        elif not text.endswith(b"\n"):
            torn = text.rsplit(b"\n", 1)[-1]
            violation("log", f"the lasting log has a line that is not whole: {torn!r}",
                      LASTING_LOG)
        else:
            got = messages(ours)
            if got != self.run_messages[:len(got)]:
                violation("log", "this run's lines are not those of the recording run, in order",
                          LASTING_LOG)
            points = [p for p in self.sync_points if made(p.end)]
            if points and len(got) < points[-1].lines:
                violation("log-sync", f"{len(got)} of this run's lines, not the "
                                      f"{points[-1].lines} logged before the sync point "
                                      f"ending at step {points[-1].end}", LASTING_LOG)
        if cut is None and len(text) != self.whole_run and self.whole_run >= 0:
            violation("log-whole", f"the log at the reset has {len(text)} bytes, the run logged "
                                   f"{self.whole_run}", LASTING_LOG)

        if (self.marker_from is not None and made(self.marker_from) and not succeeded
                and at(START_MARKER).kind == "missing"):
            violation("marker", "the start marker is gone while the log on the flash lacks the "
                                "success line", START_MARKER)

        for program, versions in self.program_versions.items():
            if not versions:
                continue
            names = [at(name) for name in (program, program + SET_ASIDE)]
            if not any(e.kind == "file" and any(e.same(v) for v in versions) for e in names):
                violation("programs", "neither name holds a whole version of the program",
                          program)

        if succeeded:
            for path, expected in self.installed_after.items():
                if not at(path).same(expected):
                    violation("installed", "the installer's file is not as the run left it "
                                           "although the success line is on the flash", path)

        for path, (old, new) in self.counters.items():
            if old.kind == "missing" and new.kind == "missing":
                continue
            found = at(path)
            if found.same(new) and not found.same(old):
                if not succeeded:
                    violation("counter", "the new security counter without the success line on "
                                         "the flash", path)
            elif not found.same(old):
                violation("counter", "the security counter is neither the old one nor the new "
                                     f"one ({found.kind}, {found.data[:32]!r})", path)
        return violations




def first_disks(first: str, folder: str) -> Tuple[str, str]:
    """Copies in FOLDER of the flash and the disk sent in FIRST, as the
    recording run found them: (flash, sent)."""
    flash = os.path.join(folder, "flash.img")
    sent = os.path.join(folder, "sent.img")
    shutil.copyfile(os.path.join(first, "flash.img"), flash)
    shutil.copyfile(os.path.join(first, "sent.img"), sent)
    return flash, sent


def cut_run(build: machine.Build, first: str, work: str, size: int, cut: Cut, index: int,
            record: Record, needs: Needs) -> CutResult:
    """One cut run from the first disks in FIRST, in a folder of its own."""
    started = time.monotonic()
    step = record.steps[cut.step - 1]
    folder = os.path.join(work, f"cut-{index}")
    os.mkdir(folder)
    try:
        flash, sent = first_disks(first, folder)
        planned = os.path.join(folder, "plan")
        os.makedirs(os.path.join(planned, CUT_FOLDER))
        plan_text = cut.plan_text(record)
        machine.write(os.path.join(planned, PLAN), plan_text)
        machine.run(["tar", "-C", planned, "-rf", sent, "--numeric-owner", f"./{PLAN}"])
        console = machine.boot(build, {"flash": flash, "sent": sent,
                                       "back": machine.back_disk(folder, machine.BACK_ROOM)},
                               "run", quiet=True)
        # "NUMBER " and the plan's line, as the cut run saw it.
        marks = [line[len(CONSOLE_MARK):].partition(" ") for line in console.splitlines()
                 if line.startswith(CONSOLE_MARK)]
        problem: Optional[str] = None
        if not marks:
            problem = "the run ended without reaching the step"
        elif marks[0][2] != plan_text.strip():
            problem = f"cut at {marks[0][2]!r}, planned at {plan_text.strip()!r}"
        number = int(marks[0][0]) if marks and marks[0][0].isdigit() else None
        dump, _, _ = machine.dump_flash(build, flash, folder, size)
        entries = dumped_entries(dump, needs.paths())
        violations = needs.check(entries, cut) if problem is None else []
        installed = [FileSeen(path, e.kind, e.size, e.digest, e.link)
                     for path, e in ((p, entries.get(p, Entry("missing")))
                                     for p in needs.installed)] if problem is None else []
        return CutResult(cut, step, number, problem is None, problem, violations,
                         round(time.monotonic() - started, 1), installed)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def flash_cut_run(build: machine.Build, first: str, work: str, size: int,
                  write: Optional[flashcut.HeaderWrite], index: int, record: Record,
                  needs: Needs) -> FlashCutResult:
    """One run from the first disks in FIRST whose flash UBI cuts at WRITE's
    number (None: UBIFS cuts where its draw falls), in a folder of its own.
    The cut library counts the steps: with no plan of its own it records as
    in the recording run."""
    started = time.monotonic()
    folder = os.path.join(work, f"flash-cut-{index}")
    os.mkdir(folder)
    try:
        flash, sent = first_disks(first, folder)
        planned = os.path.join(folder, "plan")
        flashcut.plan(planned, flashcut.ubi_plan(write.number) if write else flashcut.UBIFS)
        # After the recording run's plan in the tar: the guest's tar keeps the last.
        machine.run(["tar", "-C", planned, "-rf", sent, "--numeric-owner",
                     f"./{flashcut.PLAN_FILE}"])
        console = machine.boot(build, {"flash": flash, "sent": sent,
                                       "back": machine.back_disk(folder, machine.BACK_ROOM)},
                               "run", quiet=True)
        came = flashcut.came(console)
        kernel: List[str] = []
        dump, _, _ = machine.dump_flash(build, flash, folder, size, kernel)
        problem: Optional[str] = None
        steps = came.steps if came is not None and came.steps is not None else 0
        if came is None:
            problem = (f"the run ended before its header write {write.number}" if write
                       else "the run ended before UBIFS's draw cut it")
        elif came.steps is None:
            problem = "the run counted no steps"
        elif not came.running:
            problem = "the command had ended when the cut was seen: its steps are not known"
        cut = Cut(max(steps, 1), "before", False) if problem is None else None
        violations = needs.check(dumped_entries(dump, needs.paths()), cut) \
            if cut is not None else []
        return FlashCutResult(
            write.number if write else 0, write, problem is None, problem,
            came.seconds if came else None, came.log_lines if came else 0, steps,
            record.steps[steps - 1] if 0 < steps <= len(record.steps) else None, cut,
            violations, flashcut.recovery(kernel), round(time.monotonic() - started, 1),
            flashcut.recovery(came.kernel) if came else [])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_campaign(build: machine.Build, root: str, work: str, size: int,
                 environment: Dict[str, str], command: Sequence[str], count: int, jobs: int,
                 name: str, in_flash: str = "", on: str = "",
                 installer: bool = False) -> Campaign:
    """The campaign of COUNT cuts over COMMAND, JOBS machines at once; ROOT
    (laid out, /sim/cut's library in place) is then the recording run's.
    IN_FLASH ("ubi" or "ubifs", flashcut.KINDS): the cuts come inside the
    flash's own writes, spread over the recording run's header writes, or
    where UBIFS's draws fall. ON, INSTALLER: the cuts come at the steps that
    pattern matches, or at the installer's steps alone."""
    started = time.monotonic()
    before = os.path.join(work, "before")
    os.mkdir(before)
    machine.run(["cp", "-a", "--", *[os.path.join(root, n) for n in os.listdir(root)
                                     if n not in machine.STATE_FOLDERS], before])
    os.makedirs(os.path.join(root, CUT_FOLDER), exist_ok=True)
    with open(os.path.join(root, COUNTER), "wb") as f:
        f.write(bytes(COUNTERS_SIZE))
    first = os.path.join(work, "first")
    os.mkdir(first)
    if in_flash:
        flashcut.plan(root, flashcut.COUNT)
    status = machine.run_machine(build, root, work, size, environment, command, first_disks=first)
    recording_seconds = time.monotonic() - started
    try:
        with open(os.path.join(root, RECORD), encoding="utf-8", errors="surrogateescape") as f:
            record = Record.parse(f.read())
    except OSError as error:
        raise CampaignError(f"the recording run left no step record: {error}") from error
    needs = Needs(record, before, root)
    at_reset = needs.check(root, None)
    writes = flashcut.header_writes(root) if in_flash else []
    if in_flash and not writes:
        raise CampaignError("the recording run made no header write on the flash")
    cuts = [] if in_flash else plan_on(record, on, count) if on else \
        installer_plan(record, count) if installer else plan(record, count)
    planned: List[Optional[flashcut.HeaderWrite]] = (
        [None] * count if in_flash == flashcut.UBIFS
        else [writes[n - 1] for n in flashcut.spread(len(writes), count)])
    progress = Progress(len(cuts) + len(planned))
    with ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        results = list(pool.map(
            lambda item: progress.done(cut_run(build, first, work, size, item[1], item[0],
                                               record, needs)),
            enumerate(cuts)))
        flash_results = list(pool.map(
            lambda item: progress.done_in_flash(flash_cut_run(
                build, first, work, size, item[1], item[0], record, needs)),
            enumerate(planned)))
    shutil.rmtree(first)
    shutil.rmtree(before)
    campaign = Campaign(name, list(command), status, len(record.steps),
                        round(recording_seconds, 1), round(time.monotonic() - started, 1),
                        jobs, at_reset, results, flash_results, len(writes))
    serialised.write(os.path.join(root, CAMPAIGN_JSON), campaign)
    return campaign


class Progress:
    """One line on standard error per cut run done."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.count = 0
        self.lock = threading.Lock()

    def done(self, result: CutResult) -> CutResult:
        self._line(str(result.cut), result.reached, len(result.violations), result.seconds)
        return result

    def done_in_flash(self, result: FlashCutResult) -> FlashCutResult:
        self._line(flash_cut_name(result), result.reached, len(result.violations),
                   result.seconds)
        return result

    def _line(self, cut: str, reached: bool, violations: int, seconds: float) -> None:
        with self.lock:
            self.count += 1
            state = f"{violations} violations" if reached else "not reached"
            print(f"simrouter: cut {self.count}/{self.total}, {cut}: {state} ({seconds:.0f} s)",
                  file=sys.stderr, flush=True)


def summary(campaign: Campaign) -> str:
    if campaign.header_writes:
        return in_flash_summary(campaign)
    settled = sum(1 for c in campaign.cuts if c.cut.settle)
    violations = campaign.violations()
    lines = [f"{campaign.name}: {len(campaign.cuts)} cuts ({settled} settled, "
             f"{len(campaign.cuts) - settled} immediate), {len(violations)} violations",
             f"  the run: status {campaign.status}, {campaign.steps} steps, "
             f"{campaign.recording_seconds:.0f} s recorded; the campaign {campaign.seconds:.0f} s "
             f"on {campaign.jobs} machines"]
    for c in campaign.cuts:
        state = f"{len(c.violations)} violations" if c.reached else f"NOT REACHED: {c.problem}"
        lines.append(f"  cut {c.cut} ({step_text(c.step)}): {state}, {c.seconds:.0f} s")
    for v in campaign.at_reset:
        lines.append(f"  {v.need}: {v.problem}: {v.path}; at the reset")
    for c in campaign.cuts:
        for v in c.violations:
            lines.append(f"  {v.need}: {v.problem}: {v.path}; {c.cut} ({step_text(c.step)})")
    return "\n".join(lines) + "\n"


def in_flash_summary(campaign: Campaign) -> str:
    """"NAME: N cuts inside the flash's writes, R reached, M violations",
    the run, then one line per cut: the header write, the step it came at
    and what the recovery did; and one per violation."""
    reached = sum(1 for c in campaign.flash_cuts if c.reached)
    violations = campaign.violations()
    lines = [f"{campaign.name}: {len(campaign.flash_cuts)} cuts inside the flash's writes, "
             f"{reached} reached, {len(violations)} violations",
             f"  the run: status {campaign.status}, {campaign.steps} steps, "
             f"{campaign.header_writes} header writes, {campaign.recording_seconds:.0f} s "
             f"recorded; the campaign {campaign.seconds:.0f} s on {campaign.jobs} machines"]
    for c in campaign.flash_cuts:
        name = flash_cut_name(c)
        if c.write is not None:
            name += (f" ({c.write.header}, {c.write.task} at {c.write.seconds:.1f} s in the "
                     f"recording run)")
        if not c.reached:
            lines.append(f"  {name}: not reached: {c.problem}")
            continue
        step = step_text(c.step) if c.step else "none"
        how = "; ".join(flashcut.short(line) for line in c.kernel
                        if flashcut.BANNER not in line)
        recovery = "; ".join(flashcut.short(line) for line in c.recovery) or "none needed"
        lines.append(f"  {name}: came in step {c.steps} ({step}){f' ({how})' if how else ''}, "
                     f"{c.log_lines} lines logged; recovery: {recovery}")
    for v in violations:
        where = f"{v.cut} ({describe(campaign, v.cut)})" if v.cut else "at the reset"
        lines.append(f"  {v.need}: {v.problem}: {v.path}; {where}")
    return "\n".join(lines) + "\n"


def flash_cut_name(result: FlashCutResult) -> str:
    return f"header write {result.number}" if result.write else "UBIFS's own cut"


def describe(campaign: Campaign, cut: Cut) -> str:
    for c in campaign.cuts:
        if c.cut == cut:
            return step_text(c.step)
    for f in campaign.flash_cuts:
        if f.cut == cut:
            return f"{flash_cut_name(f)}, in step {f.steps}"
    return ""


def step_text(step: Step) -> str:
    return f"{step.command} {step.call} {' '.join(step.names())}"


def default_jobs() -> int:
    """Machines at once: half the processors (each machine's emulation takes
    one), as many as the memory available holds, at most MAX_JOBS."""
    available = MACHINE_MEMORY
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) << 10
    except (OSError, ValueError, IndexError):
        pass
    return max(1, min(MAX_JOBS, (os.cpu_count() or 2) // 2, available // MACHINE_MEMORY))


def library_missing(tools: str, arch: str) -> bool:
    return not os.path.isfile(os.path.join(tools, arch, LIBRARY))


def main_summary(campaign: Campaign) -> int:
    """Prints the summary; the exit status of a campaign."""
    sys.stdout.write(summary(campaign))
    sys.stdout.flush()
    return 0 if campaign.passed() else 1

