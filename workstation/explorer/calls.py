"""Replaying a recorded run: each system call of the trace, in the order the
calls took effect, applied to the run's tree of files and to its processes.

The replay follows every process with its descriptors, so that each write
lands in the file it went to, at the offset it went to; what changes the
flash becomes an event of the Run (explorer.model). A call the model does
not know changes nothing the explorer follows; one it cannot follow
faithfully is a ModelError.
"""

from __future__ import annotations

from typing import Any, Callable, Iterable, List, Optional

from . import snapshot as snap
from . import storage as places
from . import trace as tr
from .model import ROUTER_INSTALLERS, ROUTER_LOGS, Event, Logged, ModelError, Run
from .processes import OpenFile, Process, Processes
from .tree import Node, Tree, normal

Args = List[str]
Handler = Callable[[Process, tr.Call, Args], None]


class Replay:
    def __init__(self, trace: tr.Trace, before: snap.Snapshot, storage: places.Storage,
                 installers: Iterable[str], logs: Iterable[str]) -> None:
        self.storage = storage
        self.installers = set(installers)
        self.logs = set(logs)
        self.events: List[Event] = []
        self.logged: List[Logged] = []
        self.call: Optional[tr.Call] = None  # the call being replayed
        self.tree = Tree(before, storage, self._emit)
        self.initial, self.contents = self.tree.flash_state()
        self.procs = Processes(trace.first_pid, self.tree.versions)
        self.installer_root: Optional[int] = None
        self.trace = trace

    def run(self) -> Run:
        for event in self.trace.events:
            if isinstance(event, tr.Spawn):
                self.procs.spawn(event)
            elif isinstance(event, tr.Superseded):
                self.procs.superseded(event)
            elif isinstance(event, tr.Exit):
                self._exit(event)
            elif not event.failed:
                handler: Optional[Handler] = getattr(self, "_call_" + event.name, None)
                if handler is None:
                    continue
                self.call = event
                try:
                    handler(self.procs.get(event.pid), event, event.args)
                except ModelError as e:
                    raise ModelError("trace line %d, %s: %s" % (event.line, event.text(), e))
                except (IndexError, ValueError, tr.TraceError) as e:
                    raise ModelError("trace line %d, %s: cannot read it (%s)"
                                     % (event.line, event.text(), e))
        return Run(self.events, self.initial, self.contents, self.tree.versions,
                   self.tree.snapshot(), self.procs.installer_pids, self.storage, self.logged)

    def _emit(self, kind: str, **fields: Any) -> None:
        call = self.call
        if call is None:
            raise ModelError("a change outside any call")
        proc = self.procs.find(call.pid)
        self.events.append(Event(kind, call=call, pid=call.pid,
                                 command=proc.command if proc else "", **fields))

    def _exit(self, event: tr.Exit) -> None:
        proc = self.procs.exit(event)
        if proc is not None and event.pid == self.installer_root:
            self.events.append(Event("mark", path="installer-end", status=event.status,
                                     call=event, pid=event.pid, command=proc.command))

    # --- descriptors and paths

    def _opened(self, proc: Process, arg: str) -> Optional[OpenFile]:
        """The open file of a descriptor argument; None when the model does
        not follow it (a pipe, a device, a file outside)."""
        fd = tr.number(arg)
        held = proc.fds.get(fd)
        path = tr.annotation(arg)
        if held is not None:
            if path is not None and not path.startswith("/") and held[0] is not None:
                raise ModelError("descriptor %d of %d is %s, not %s"
                                 % (fd, proc.pid, path, held[0].path))
            return held[0]
        if path is None or not path.startswith("/") or not self.storage.followed(path):
            return None
        if proc.fds.from_start and fd not in proc.fds.touched:
            if self.tree.lookup(path) is None:
                return None  # open before the recording, and no file of the router's
            raise ModelError("descriptor %d of process %d (%s) was never seen opened, and from "
                             "before the recording only what is not the router's is followed"
                             % (fd, proc.pid, path))
        raise ModelError("descriptor %d of process %d (%s) was never seen opened"
                         % (fd, proc.pid, path))

    def _file(self, proc: Process, arg: str) -> Optional[OpenFile]:
        """The open file of a descriptor argument when it is a file the
        model follows."""
        opened = self._opened(proc, arg)
        return opened if opened is not None and opened.node is not None and \
            opened.node.kind == "file" else None

    @staticmethod
    def _node_of(opened: OpenFile) -> Node:
        if opened.node is None:
            raise ModelError("%s is not a file the model follows" % opened.path)
        return opened.node

    def _path(self, proc: Process, dirfd: Optional[str], arg: str) -> str:
        text = tr.unquote(arg).decode("latin-1")
        if text.startswith("/"):
            return normal(text)
        base = tr.annotation(dirfd) if dirfd is not None else proc.cwd
        if (base is None or not base.startswith("/")) and dirfd is not None:
            opened = self._opened(proc, dirfd)
            base = opened.path if opened is not None else None
        if base is None:
            raise ModelError("a path relative to an unknown folder: %s" % text)
        return normal(base + "/" + text) if text else normal(base)

    def _proc_fd(self, proc: Process, path: str) -> Optional[Node]:
        """The node behind /proc/self/fd/N or /proc/PID/fd/N, else None."""
        parts = path.split("/")
        if len(parts) == 5 and parts[1] == "proc" and parts[3] == "fd":
            owner = proc if parts[2] == "self" else self.procs.find(int(parts[2]))
            held = owner.fds.get(int(parts[4])) if owner is not None else None
            if held is None or held[0] is None:
                raise ModelError("%s is not a descriptor the model follows" % path)
            return held[0].node
        return None

    # --- processes

    def _call_execve(self, proc: Process, call: tr.Call, args: Args,
                     dirfd: Optional[str] = None) -> None:
        path = self._path(proc, dirfd, args[0])
        # A program of a place the model does not follow that takes over a
        # process (the emulator that the kernel starts for an ARM program)
        # runs the program named before it: the command stays that one's.
        if self.storage.followed(path) or not proc.argv:
            proc.argv = [tr.unquote(a) for a in tr.array_items(args[1])]
        self.procs.execute(proc)
        if path in self.installers and not proc.installer:
            proc.installer = True
            self.procs.installer_pids.add(proc.pid)
            self.installer_root = proc.pid
            self._emit("mark", path="installer-start")

    def _call_execveat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._call_execve(proc, call, args[1:], args[0])

    def _call_unshare(self, proc: Process, call: tr.Call, args: Args) -> None:
        self.procs.unshare(proc, args[0].split("|"))

    def _call_chdir(self, proc: Process, call: tr.Call, args: Args) -> None:
        walked = self.tree.walk(self._path(proc, None, args[0]), True)
        if walked is not None:
            proc.folders.cwd = walked.path

    def _call_fchdir(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._opened(proc, args[0])
        proc.folders.cwd = opened.path if opened is not None else tr.annotation(args[0])

    # --- descriptors

    def _open(self, proc: Process, call: tr.Call, dirfd: Optional[str], path_arg: str,
              flag_text: str) -> None:
        fd = call.value
        flags = set(flag_text.split("|"))
        cloexec = "O_CLOEXEC" in flags
        path = self._path(proc, dirfd, path_arg)
        through = self._proc_fd(proc, path)
        if through is not None:
            self.procs.set_fd(proc, fd, OpenFile(through, path, "O_APPEND" in flags), cloexec)
            return
        if "O_TMPFILE" in flags:
            walked = self.tree.walk(path, True)
            folder = walked.node if walked is not None else None
            node = None if folder is None else self.tree.node("file", folder.flash)
            self.procs.set_fd(proc, fd, None if node is None else OpenFile(node, path), cloexec)
            return
        follow = "O_NOFOLLOW" not in flags and not {"O_CREAT", "O_EXCL"} <= flags
        walked = self.tree.walk(path, follow)
        if walked is None:
            self.procs.set_fd(proc, fd, None, cloexec)
            return
        node = walked.node
        if node is None:
            if "O_CREAT" not in flags:
                raise ModelError("%s opened, but the model has no such file" % walked.path)
            node = self.tree.create(walked.folder(), walked.path, "file")
        opened = OpenFile(node, walked.path, "O_APPEND" in flags)
        if node.kind == "file" and "O_TRUNC" in flags and flags & {"O_WRONLY", "O_RDWR"}:
            if len(node.data):
                self.tree.truncate(node, 0)
            opened.dirty = True  # emptied on purpose: a version even if nothing follows
        self.procs.set_fd(proc, fd, opened, cloexec)

    def _call_open(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._open(proc, call, None, args[0], args[1])

    def _call_openat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._open(proc, call, args[0], args[1], args[2])

    def _call_creat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._open(proc, call, None, args[0], "O_WRONLY|O_CREAT|O_TRUNC")

    def _call_openat2(self, proc: Process, call: tr.Call, args: Args) -> None:
        flags = args[2].split("flags=", 1)[1].split(",", 1)[0].rstrip("}")
        self._open(proc, call, args[0], args[1], flags)

    def _call_close(self, proc: Process, call: tr.Call, args: Args) -> None:
        self.procs.close(proc, tr.number(args[0]))

    def _call_close_range(self, proc: Process, call: tr.Call, args: Args) -> None:
        first, last = tr.number(args[0]), tr.number(args[1])
        for fd in [fd for fd in proc.fds if first <= fd <= last]:
            if "CLOSE_RANGE_CLOEXEC" in args[2]:
                proc.fds[fd] = (proc.fds[fd][0], True)
            else:
                self.procs.close(proc, fd)

    def _dup(self, proc: Process, old: str, new: int, cloexec: bool) -> None:
        held = proc.fds.get(tr.number(old))
        if new != tr.number(old):
            self.procs.set_fd(proc, new, held[0] if held else self._opened(proc, old), cloexec)

    def _call_dup(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._dup(proc, args[0], call.value, False)

    _call_dup2 = _call_dup

    def _call_dup3(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._dup(proc, args[0], call.value, "O_CLOEXEC" in args[2])

    def _call_fcntl(self, proc: Process, call: tr.Call, args: Args) -> None:
        command = args[1]
        fd = tr.number(args[0])
        if command in ("F_DUPFD", "F_DUPFD_CLOEXEC"):
            self._dup(proc, args[0], call.value, command == "F_DUPFD_CLOEXEC")
            return
        held = proc.fds.get(fd)
        if command == "F_SETFD" and held is not None:
            proc.fds[fd] = (held[0], "FD_CLOEXEC" in args[2])
        elif command == "F_SETFL" and held is not None and held[0] is not None:
            held[0].append = "O_APPEND" in args[2]

    _call_fcntl64 = _call_fcntl

    def _call_pipe(self, proc: Process, call: tr.Call, args: Args) -> None:
        for item in tr.array_items(args[0]):
            self.procs.set_fd(proc, tr.number(item), None,
                              len(args) > 1 and "O_CLOEXEC" in args[1])

    _call_pipe2 = _call_pipe

    def _call_mmap(self, proc: Process, call: tr.Call, args: Args) -> None:
        if "MAP_SHARED" in args[3] and "PROT_WRITE" in args[2] and args[4] != "-1":
            opened = self._file(proc, args[4])
            if opened is not None:
                raise ModelError("a shared writable mapping of %s" % opened.path)

    _call_mmap2 = _call_mmap

    # --- data

    def _call_read(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._file(proc, args[0])
        if opened is not None:
            opened.pos += call.value

    _call_readv = _call_read

    def _call_lseek(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._file(proc, args[0])
        if opened is not None:
            opened.pos = call.value

    def _call__llseek(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._file(proc, args[0])
        if opened is not None:
            opened.pos = tr.number(args[3])

    def _put(self, call: tr.Call, opened: OpenFile, data: bytes,
             offset: Optional[int] = None) -> None:
        node = self._node_of(opened)
        if len(data) != call.value:
            raise ModelError("%d bytes written, %d in the dump" % (call.value, len(data)))
        if offset is None or offset < 0:
            offset = len(node.data) if opened.append else opened.pos
            opened.pos = offset + len(data)
        self.tree.write(node, offset, data)
        opened.dirty = True
        if opened.append and opened.path in self.logs:
            self.logged.append(Logged(len(self.events), call.pid, data))

    def _call_write(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._file(proc, args[0])
        if opened is not None:
            self._put(call, opened, call.data)

    _call_writev = _call_write

    def _call_pwrite64(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._file(proc, args[0])
        if opened is not None:
            self._put(call, opened, call.data, tr.number(args[3]))

    _call_pwritev = _call_pwritev2 = _call_pwrite64

    def _transfer(self, proc: Process, call: tr.Call, source_arg: str, source_offset: str,
                  dest_arg: str, dest_offset: str) -> None:
        source = self._file(proc, source_arg)
        dest = self._file(proc, dest_arg)
        if dest is None:
            if source is not None and source_offset == "NULL":
                source.pos += call.value
            return
        if source is None:
            raise ModelError("%s filled from outside what the model follows" % dest.path)
        data = self._node_of(source).data
        if isinstance(data, snap.Opaque):
            raise ModelError("%s filled from a file held by its size only" % dest.path)
        if source_offset == "NULL":
            start = source.pos
            source.pos += call.value
        else:
            start = tr.number(source_offset)
        self._put(call, dest, data[start:start + call.value],
                  None if dest_offset == "NULL" else tr.number(dest_offset))

    def _call_sendfile(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._transfer(proc, call, args[1], args[2], args[0], "NULL")

    _call_sendfile64 = _call_sendfile

    def _call_copy_file_range(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._transfer(proc, call, args[0], args[1], args[2], args[3])

    def _call_splice(self, proc: Process, call: tr.Call, args: Args) -> None:
        if self._file(proc, args[2]) is not None:
            raise ModelError("a splice into a file the model follows")

    def _call_truncate(self, proc: Process, call: tr.Call, args: Args) -> None:
        walked = self.tree.walk(self._path(proc, None, args[0]), True)
        if walked is not None:
            if walked.node is None:
                raise ModelError("%s truncated, but the model has no such file" % walked.path)
            self.tree.truncate(walked.node, tr.number(args[1]))

    _call_truncate64 = _call_truncate

    def _call_ftruncate(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._file(proc, args[0])
        if opened is not None:
            self.tree.truncate(self._node_of(opened), tr.number(args[1]))
            opened.dirty = True

    _call_ftruncate64 = _call_ftruncate

    def _call_fallocate(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._file(proc, args[0])
        if opened is None:
            return
        node = self._node_of(opened)
        end = tr.number(args[2]) + tr.number(args[3])
        if args[1] == "0" and end > len(node.data):
            self.tree.truncate(node, end)
        elif args[1] not in ("0", "FALLOC_FL_KEEP_SIZE"):
            raise ModelError("fallocate %s of %s" % (args[1], opened.path))

    # --- names

    def _rename(self, proc: Process, olddir: Optional[str], old: str, newdir: Optional[str],
                new: str, flags: str = "") -> None:
        source = self.tree.walk(self._path(proc, olddir, old), False)
        dest = self.tree.walk(self._path(proc, newdir, new), False)
        if source is None and dest is None:
            return
        if source is None or dest is None:
            raise ModelError("a move between a followed place and one outside")
        if "RENAME_EXCHANGE" in flags:
            raise ModelError("an exchange of two names")
        if source.node is not None and source.node is not dest.node and \
                self.tree.on_flash(source.path) != self.tree.on_flash(dest.path):
            # Between RAM and flash the router's mv copies and unlinks.
            holder = self.procs.holding(source.node)
            if holder is not None:
                raise ModelError("%s is open in process %d while moved between RAM and flash"
                                 % (source.path, holder.pid))
        self.tree.move(source, dest)

    def _call_rename(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._rename(proc, None, args[0], None, args[1])

    def _call_renameat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._rename(proc, args[0], args[1], args[2], args[3])

    def _call_renameat2(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._rename(proc, args[0], args[1], args[2], args[3], args[4])

    def _unlink(self, proc: Process, dirfd: Optional[str], arg: str) -> None:
        walked = self.tree.walk(self._path(proc, dirfd, arg), False)
        if walked is not None:
            if walked.node is None:
                raise ModelError("%s removed, but the model has no such file" % walked.path)
            self.tree.remove(walked.folder(), walked.path, walked.node)

    def _call_unlink(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._unlink(proc, None, args[0])

    def _call_unlinkat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._unlink(proc, args[0], args[1])

    _call_rmdir = _call_unlink

    def _mkdir(self, proc: Process, dirfd: Optional[str], arg: str) -> None:
        walked = self.tree.walk(self._path(proc, dirfd, arg), False)
        if walked is not None:
            self.tree.create(walked.folder(), walked.path, "dir")

    def _call_mkdir(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._mkdir(proc, None, args[0])

    def _call_mkdirat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._mkdir(proc, args[0], args[1])

    def _symlink(self, proc: Process, target: str, dirfd: Optional[str], arg: str) -> None:
        walked = self.tree.walk(self._path(proc, dirfd, arg), False)
        if walked is not None:
            self.tree.create(walked.folder(), walked.path, "link",
                             target=tr.unquote(target).decode("latin-1"))

    def _call_symlink(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._symlink(proc, args[0], None, args[1])

    def _call_symlinkat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._symlink(proc, args[0], args[1], args[2])

    def _link(self, proc: Process, olddir: Optional[str], old: str, newdir: Optional[str],
              new: str, flags: str) -> None:
        old_path = tr.unquote(old).decode("latin-1")
        node: Optional[Node]
        if not old_path and "AT_EMPTY_PATH" in flags and olddir is not None:
            opened = self._opened(proc, olddir)
            node = opened.node if opened is not None else None
        else:
            path = self._path(proc, olddir, old)
            node = self._proc_fd(proc, path)
            if node is None:
                walked = self.tree.walk(path, "AT_SYMLINK_FOLLOW" in flags)
                node = walked.node if walked is not None else None
        dest = self.tree.walk(self._path(proc, newdir, new), False)
        if node is None and dest is None:
            return
        if node is None or dest is None:
            raise ModelError("a link between places of different storage")
        self.tree.link(node, dest)

    def _call_link(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._link(proc, None, args[0], None, args[1], "")

    def _call_linkat(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._link(proc, args[0], args[1], args[2], args[3], args[4])

    # --- durability

    def _call_fsync(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._opened(proc, args[0])
        node = opened.node if opened is not None else None
        if node is None or not node.flash:
            return
        if node.kind == "file":
            self._emit("fsync", path=self.tree.path_of(node), ino=node.ino)
        elif node.kind == "dir":
            self._emit("fsync-folder", path=self.tree.path_of(node))

    _call_fdatasync = _call_fsync

    def _call_sync(self, proc: Process, call: tr.Call, args: Args) -> None:
        self._emit("sync")

    def _call_syncfs(self, proc: Process, call: tr.Call, args: Args) -> None:
        opened = self._opened(proc, args[0])
        if opened is not None and opened.node is not None and opened.node.flash:
            self._emit("sync")


def replay(trace: tr.Trace, before: snap.Snapshot, storage: places.Storage = places.ROUTER,
           installers: Iterable[str] = ROUTER_INSTALLERS,
           logs: Iterable[str] = ROUTER_LOGS) -> Run:
    """The Run that trace makes of the files in before (a Snapshot), on the
    router's storage. installers are the paths whose start marks the
    installer's run; logs those of the working log, whose appends are the
    lines the run logged."""
    return Replay(trace, before, storage, installers, logs).run()
