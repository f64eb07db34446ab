"""What the router needs at its next boot, checked in every crash state.

Two sets: UPGRADE_RUN, what an upgrade run must hold at any cut (a keyed
router's security counter among it), and
INSTALLER, the windows in which a cut leaves a file that the installer wrote
empty, torn or missing (what a release engineer must see about a package).
Each check is made for one run (prepare) and then answers for a state with
(kind, path) pairs, one for each thing wrong in it.
"""

from __future__ import annotations

import bisect
import posixpath
from typing import Callable, Dict, Iterator, List, Optional, Set, Tuple

from . import crash
from . import snapshot as snap
from .crash import State
from .model import Data, Event, Run

# What is wrong in a state: (kind, path).
Problem = Tuple[str, str]

LASTING_LOG = "/var/log/upgrade_log"
START_MARKER = "/etc/upgrade_started"
AUTO_START_PROGRAMS = ("/sbin/vexo_monitor", "/usr/sbin/vexosshd", "/sbin/nvlogger")
SET_ASIDE = ".disabled"
SUCCESS_LINE = b"Successful firmware upgrade"
SECURITY_COUNTER = "/var/lib/upgrader/security_counter"


def _position(run: Run, test: Callable[[Event], bool]) -> Optional[int]:
    """The position just after the first event that passes test, or None."""
    return next((i + 1 for i, e in enumerate(run.events) if test(e)), None)


def _mark(run: Run, name: str) -> Optional[int]:
    """The position just after the mark name, or None."""
    return _position(run, lambda e: e.kind == "mark" and e.path == name)


def _initial_data(run: Run, path: str, missing: Optional[bytes] = None) -> Optional[bytes]:
    """The bytes of the file at path when the run started; missing when
    no file stood there."""
    ino = crash.file_ino(run.initial, path)
    data = run.contents[ino] if ino is not None else missing
    return data if not isinstance(data, snap.Opaque) else missing


def _installer_paths(run: Run) -> List[str]:
    paths: set[str] = set()
    for event in run.events:
        if event.pid in run.installer_pids and \
                event.kind not in ("mark", "sync", "fsync", "fsync-folder"):
            paths.update(p for p in (event.path, event.dest) if p)
    return sorted(paths)


class RunLog:
    """The lasting log as a run found it, and the lines the run logged: what
    a version of the log holds of this run."""

    def __init__(self, run: Run) -> None:
        self.earlier = _initial_data(run, LASTING_LOG)
        last = (self.earlier or b"").rstrip(b"\n").rsplit(b"\n", 1)[-1]
        self.last_earlier = b"\n" + last + b"\n" if last else None
        self.logged = run.logged
        self.loggers = {line.pid for line in run.logged}

    def this_run(self, data: Data) -> Optional[bytes]:
        """The part of the log data after the earlier runs' lines (of an
        overgrown log, after the last of them that the cleanup keeps); None
        when data holds none of them, or is held by its size alone."""
        if isinstance(data, snap.Opaque):
            return None
        if not self.earlier or data.startswith(self.earlier):
            return data[len(self.earlier or b""):]
        if self.last_earlier is None:
            return None
        at = (b"\n" + data).find(self.last_earlier)
        return data[at + len(self.last_earlier) - 1:] if at >= 0 else None

    def lines_before(self, position: int) -> bytes:
        """What the run logged before the first position events."""
        return b"".join(line.data for line in self.logged if line.position <= position)

    def success(self, data: Optional[Data]) -> bool:
        """True when data, a version of the log or None, holds this run's
        success line."""
        part = self.this_run(data) if data is not None else None
        return part is not None and any(line.partition(b" - ")[2] == SUCCESS_LINE
                                        for line in part.split(b"\n"))


def success_on_flash(run: Run) -> Optional[int]:
    """The position from which the lasting log on the flash holds this run's
    success line, with every event before it complete; None if never."""
    log = RunLog(run)
    flash = crash.Flash(run)
    for position, event in enumerate(run.events):
        flash.apply(event)
        ino = crash.file_ino(flash.paths, LASTING_LOG)
        if ino is not None and log.success(flash.whole[ino]):
            return position + 1
    return None


def _whole(data: Data, versions: Set[Data]) -> bool:
    return len(data) > 0 and data in versions


class LastingLog:
    """The log with the earlier runs' lines exists, and is neither empty
    nor torn: it ends with a whole line and holds what some version of the
    log held. A run that cuts an overgrown log keeps only the earlier runs'
    last lines: then the log must still reach the last of them."""

    name = "the lasting log"

    def prepare(self, run: Run) -> None:
        self.earlier = _initial_data(run, LASTING_LOG)
        final = run.final.get(LASTING_LOG)
        self.known = {v for versions in run.versions.values() for v in versions
                      if isinstance(v, bytes)}
        if final is not None and isinstance(final.data, bytes):
            self.known.add(final.data)
        self.last_earlier = b"\n" + (self.earlier or b"").rstrip(b"\n").rsplit(b"\n", 1)[-1] + \
            b"\n"

    def check(self, state: State) -> Iterator[Problem]:
        if self.earlier is None:
            return  # a first run: there is nothing to keep yet
        data = state.data(LASTING_LOG)
        if data is None:
            yield "absent", LASTING_LOG
        elif not data:
            yield "empty", LASTING_LOG
        elif isinstance(data, snap.Opaque):
            return  # held by its size alone: nothing more is known of it
        elif not data.endswith(b"\n") or not any(v.startswith(data) for v in self.known):
            yield "torn", LASTING_LOG
        elif not data.startswith(self.earlier) and self.last_earlier not in b"\n" + data:
            yield "without the earlier runs' lines", LASTING_LOG


class LogAtTheReset:
    """At the reset, when the run has done all it does, the log holds every
    line the run logged, after the earlier runs' lines."""

    name = "the log at the reset"

    def prepare(self, run: Run) -> None:
        self.log = RunLog(run)
        self.end = len(run.events)
        self.whole = self.log.lines_before(self.end)

    def check(self, state: State) -> Iterator[Problem]:
        if state.cut != self.end:
            return
        data = state.data(LASTING_LOG)
        if data is None or self.log.this_run(data) != self.whole:
            yield "without the whole run", LASTING_LOG


class LogUpToTheLastSync:
    """The log holds every line logged before the run's last sync point: a
    sync of the run's together with the steps beside it that put the log on
    the flash (a new copy renamed over it and its folder fsynced, or the log
    written and fsynced). From the end of those steps on, the log on the
    flash holds the lines logged before they began."""

    name = "the log up to the last sync"

    def prepare(self, run: Run) -> None:
        self.log = RunLog(run)
        folder = posixpath.dirname(LASTING_LOG)

        def log_step(e: Event) -> bool:
            if e.pid not in self.log.loggers:
                return False
            if e.kind == "sync" or (e.kind == "fsync-folder" and e.path == folder):
                return True
            # The log, or a name of its folder that the run made (its new copy).
            return LASTING_LOG in (e.path, e.dest) or (
                e.path is not None and posixpath.dirname(e.path) == folder
                and e.path not in run.initial)

        self.due: List[Tuple[int, bytes]] = []  # (the cut from which, what the log holds)
        events, i = run.events, 0
        while i < len(events):
            if not log_step(events[i]):
                i += 1
                continue
            end = i
            while end < len(events) and log_step(events[end]):
                end += 1
            kinds = {e.kind for e in events[i:end]}
            if "sync" in kinds and kinds != {"sync"}:
                self.due.append((end, self.log.lines_before(i)))
            i = end
        self.starts = [cut for cut, _ in self.due]

    def check(self, state: State) -> Iterator[Problem]:
        at = bisect.bisect_right(self.starts, state.cut) - 1
        if at < 0:
            return
        data = state.data(LASTING_LOG)
        part = self.log.this_run(data) if data is not None else None
        if part is None or not part.startswith(self.due[at][1]):
            yield "without lines logged before the last sync", LASTING_LOG


class StartMarker:
    """Once anything has been set aside or the installer has started (from
    the start, when an earlier run left the marker), the start marker
    exists, unless the log on the flash holds this run's success line."""

    name = "the start marker"

    def prepare(self, run: Run) -> None:
        set_aside = _position(run, lambda e: e.kind == "rename" and e.path in AUTO_START_PROGRAMS
                              and e.dest == e.path + SET_ASIDE)
        started = _mark(run, "installer-start")
        earlier = 0 if START_MARKER in run.initial else None
        self.needed_from = min(p for p in (earlier, set_aside, started, len(run.events) + 1)
                               if p is not None)
        self.log = RunLog(run)

    def check(self, state: State) -> Iterator[Problem]:
        if state.cut >= self.needed_from and state.entry(START_MARKER) is None and \
                not self.log.success(state.data(LASTING_LOG)):
            yield "absent", START_MARKER


class AutoStartPrograms:
    """Each auto-start program is complete, at its path or at its set-aside
    name: a version of it that a writer left whole."""

    name = "an auto-start program"

    def prepare(self, run: Run) -> None:
        self.versions = run.versions

    def _kind(self, state: State, path: str) -> Optional[str]:
        ino = state.ino(path)
        if ino is None:
            return "missing"
        data = state.contents[ino]
        return None if _whole(data, self.versions[ino]) else ("empty" if not data else "torn")

    def check(self, state: State) -> Iterator[Problem]:
        for program in AUTO_START_PROGRAMS:
            kind = self._kind(state, program)
            if kind is not None and self._kind(state, program + SET_ASIDE) is not None:
                yield kind, program


class InstallerFilesDurable:
    """Once the success line is on the flash, every file the installer
    wrote is there as the installer left it."""

    name = "the installer's files once the success line is durable"

    def prepare(self, run: Run) -> None:
        self.log = RunLog(run)
        self.paths = _installer_paths(run)
        end = _mark(run, "installer-end")
        self.left = crash.durable_flash(run, end) if end else {}

    def check(self, state: State) -> Iterator[Problem]:
        if not self.paths or not self.log.success(state.data(LASTING_LOG)):
            return
        for path in self.paths:
            if _entry(state, path) != self.left.get(path):
                yield "not durable", path


class SecurityCounter:
    """A keyed router's security counter is the file the run found or the
    one it left, whole, at every cut: never missing where there was one,
    never empty or any other bytes. The new one stands only where the log on
    the flash holds this run's success line: the counter never rises for an
    installation that did not succeed."""

    name = "the security counter"

    def prepare(self, run: Run) -> None:
        self.log = RunLog(run)
        self.old = _initial_data(run, SECURITY_COUNTER)
        left = run.final.get(SECURITY_COUNTER)
        self.new = left.data if left is not None and left.kind == "file" else None

    def check(self, state: State) -> Iterator[Problem]:
        now = state.data(SECURITY_COUNTER)
        if now == self.old:
            return
        if now is not None and now == self.new:
            if not self.log.success(state.data(LASTING_LOG)):
                yield "raised before the success line", SECURITY_COUNTER
        elif now is None:
            yield "missing", SECURITY_COUNTER
        else:
            yield ("empty" if not now else "neither the old counter nor the new"), SECURITY_COUNTER


def _around_installer(run: Run) -> Tuple[Optional[int], Dict[str, snap.Entry],
                                         Dict[str, snap.Entry]]:
    """(the position of the installer's start or None, the flash as the
    installer found it, the flash as it left it)."""
    start, end = _mark(run, "installer-start"), _mark(run, "installer-end")
    return (start, crash.durable_flash(run, start) if start else {},
            crash.durable_flash(run, end) if end else {})


def installer_files(run: Run) -> List[str]:
    """The paths the installer wrote that are there before or after it (not
    its temporaries): the files that InstallerFiles checks."""
    _, before, left = _around_installer(run)
    return _installer_files(run, before, left)


def _installer_files(run: Run, before: Dict[str, snap.Entry],
                     left: Dict[str, snap.Entry]) -> List[str]:
    return [p for p in _installer_paths(run) if p in before or p in left]


def _entry(state: State, path: str) -> Optional[snap.Entry]:
    entry = state.entry(path)
    return crash.as_entry(entry, state.contents) if entry is not None else None


class InstallerFiles:
    """From the installer's start on, each file it wrote is as it was before
    the installer, or a version that a writer left whole, or as the
    installer left it; else it is missing, empty or torn. A name that is
    there neither before nor after the installer (its temporary) does not
    count."""

    name = "a file the installer wrote"

    def prepare(self, run: Run) -> None:
        self.start, self.before, self.left = _around_installer(run)
        self.paths = _installer_files(run, self.before, self.left)
        self.versions = run.versions

    def check(self, state: State) -> Iterator[Problem]:
        if self.start is None or state.cut < self.start:
            return
        for path in self.paths:
            now, before, left = _entry(state, path), self.before.get(path), self.left.get(path)
            if now in (before, left):
                continue
            if now is None:
                if before is not None and left is not None:
                    yield "missing", path
            elif now.kind == "file" and now.data is not None:
                ino = state.ino(path)
                if not _whole(now.data, self.versions[ino] if ino is not None else set()):
                    yield ("empty" if not now.data else "torn"), path
            elif before is not None or left is not None:
                yield "changed", path


UPGRADE_RUN = (LastingLog, LogUpToTheLastSync, LogAtTheReset, StartMarker, AutoStartPrograms,
               InstallerFilesDurable, SecurityCounter)
INSTALLER = (InstallerFiles,)
