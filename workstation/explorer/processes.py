"""The processes of a replayed run: what each holds (its descriptors, its
working folder, its command line) and what it shares with others.

Processes share or copy what the kernel has them share or copy: a clone
with CLONE_FILES shares its parent's descriptor table (threads, the
emulator's own among them), one without gets a copy (fork, vfork,
posix_spawn); CLONE_FS shares the working folder. An execve gives the
process a table of its own without its close-on-exec descriptors, and ends
the other threads of its group.
"""

from __future__ import annotations

import posixpath
from typing import Dict, Iterable, List, Optional, Set, Tuple

from . import trace as tr
from .model import Data, ModelError
from .tree import Node

_COMMAND_SHOWN = 120  # characters of a command line in reports


class OpenFile:
    """An open file description: the node (None for what the model does not
    follow), the path it was opened at, its offset and whether it was
    written through."""

    __slots__ = ("node", "pos", "append", "dirty", "path", "references")

    def __init__(self, node: Optional[Node], path: str, append: bool = False) -> None:
        self.node, self.path, self.append = node, path, append
        self.pos, self.dirty, self.references = 0, False, 0


# A descriptor: its open file (None for a pipe, a device, a file outside)
# and its close-on-exec flag.
Held = Tuple[Optional[OpenFile], bool]


class Table(Dict[int, Held]):
    """A descriptor table. The recorded command's first table comes from
    before the recording: a descriptor of it (or of a copy of it) that the
    run never set nor closed may have been open from the start (the console
    it was started with)."""

    __slots__ = ("from_start", "touched")

    def __init__(self, items: Iterable[Tuple[int, Held]] = (), from_start: bool = False,
                 touched: Iterable[int] = ()) -> None:
        super().__init__(items)
        self.from_start = from_start
        self.touched: Set[int] = set(touched)

    def copy(self) -> Table:
        return Table(self.items(), self.from_start, self.touched)


class Folders:
    """What CLONE_FS shares: the working folder."""

    __slots__ = ("cwd",)

    def __init__(self, cwd: Optional[str]) -> None:
        self.cwd = cwd  # None where a fchdir went to what the model does not know


class Process:
    def __init__(self, pid: int, group: int, fds: Table, folders: Folders, argv: List[bytes],
                 installer: bool) -> None:
        self.pid, self.group, self.fds, self.folders = pid, group, fds, folders
        self.argv, self.installer = argv, installer

    @property
    def cwd(self) -> Optional[str]:
        return self.folders.cwd

    @property
    def command(self) -> str:
        """The command line, its program by name only."""
        words = [a.decode("latin-1") for a in self.argv]
        text = " ".join([posixpath.basename(words[0])] + words[1:]) if words else ""
        return text if len(text) <= _COMMAND_SHOWN else text[:_COMMAND_SHOWN - 3] + "..."


class Processes:
    """The run's live processes by pid, and the installer's among them. A
    writer's last descriptor of a file closing leaves one complete version
    of it in versions."""

    def __init__(self, first: int, versions: Dict[int, Set[Data]]) -> None:
        self.versions = versions
        self.by_pid = {first: Process(first, first, Table(from_start=True), Folders("/"), [],
                                      False)}
        self.installer_pids: Set[int] = set()

    def get(self, pid: int) -> Process:
        proc = self.by_pid.get(pid)
        if proc is None:
            raise ModelError("process %d is not known" % pid)
        return proc

    def find(self, pid: int) -> Optional[Process]:
        return self.by_pid.get(pid)

    def set_fd(self, proc: Process, fd: int, opened: Optional[OpenFile],
               cloexec: bool = False) -> None:
        self.close(proc, fd)
        proc.fds[fd] = (opened, cloexec)
        proc.fds.touched.add(fd)
        if opened is not None:
            opened.references += 1

    def close(self, proc: Process, fd: int) -> None:
        proc.fds.touched.add(fd)
        held = proc.fds.pop(fd, None)
        if held is None or held[0] is None:
            return
        opened = held[0]
        opened.references -= 1
        # What a writer leaves when its last descriptor of the file goes is
        # one complete version of it.
        if opened.references == 0 and opened.dirty and opened.node is not None:
            self.versions[opened.node.ino].add(opened.node.data)

    @staticmethod
    def copy_table(fds: Table) -> Table:
        for opened, _ in fds.values():
            if opened is not None:
                opened.references += 1
        return fds.copy()

    def holding(self, node: Node) -> Optional[Process]:
        """A process that holds node open, if any."""
        for proc in self.by_pid.values():
            for held, _ in proc.fds.values():
                if held is not None and held.node is node:
                    return proc
        return None

    def spawn(self, event: tr.Spawn) -> None:
        parent = self.get(event.parent)
        flags = event.clone_flags()
        fds = parent.fds if "CLONE_FILES" in flags else self.copy_table(parent.fds)
        folders = parent.folders if "CLONE_FS" in flags else Folders(parent.cwd)
        group = parent.group if "CLONE_THREAD" in flags else event.pid
        self.by_pid[event.pid] = Process(event.pid, group, fds, folders, parent.argv,
                                         parent.installer)
        if parent.installer:
            self.installer_pids.add(event.pid)

    def unshare(self, proc: Process, flags: Iterable[str]) -> None:
        flags = set(flags)
        if "CLONE_FILES" in flags and any(other.fds is proc.fds for other in self.by_pid.values()
                                          if other is not proc):
            proc.fds = self.copy_table(proc.fds)
        if "CLONE_FS" in flags:
            proc.folders = Folders(proc.cwd)

    def execute(self, proc: Process) -> None:
        """An execve: the other threads of the group end, and the process's
        descriptor table becomes its own, without its close-on-exec
        descriptors."""
        for other in [p for p in self.by_pid.values() if p.group == proc.group and p is not proc]:
            del self.by_pid[other.pid]
        proc.group = proc.pid
        self.unshare(proc, ["CLONE_FILES"])
        for fd, (_, cloexec) in list(proc.fds.items()):
            if cloexec:
                self.close(proc, fd)

    def superseded(self, event: tr.Superseded) -> None:
        thread = self.by_pid.pop(event.thread, None)
        if thread is None:
            raise ModelError("trace line %d: process %d is not known" % (event.line, event.thread))
        self._leave(self.by_pid.pop(event.pid, None))
        thread.pid = event.pid
        self.by_pid[event.pid] = thread
        if event.thread in self.installer_pids:
            self.installer_pids.add(event.pid)

    def exit(self, event: tr.Exit) -> Optional[Process]:
        """The process that ended, if it was known."""
        proc = self.by_pid.pop(event.pid, None)
        self._leave(proc)
        return proc

    def _leave(self, proc: Optional[Process]) -> None:
        """proc ends: its descriptors close unless another process shares
        its table."""
        if proc is not None and not any(other.fds is proc.fds for other in self.by_pid.values()):
            for fd in list(proc.fds):
                self.close(proc, fd)
