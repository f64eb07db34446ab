"""Replaying a recorded run into a model of the router's storage.

The replay follows every process of the run with its descriptors, so that
each write lands in the file it went to, at the offset it went to. What
changes the flash becomes an Event, in the order the calls took effect:

- metadata: create, mkdir, symlink, link, unlink, rmdir, rename, truncate;
- data: write (a file's bytes at an offset);
- durability: fsync (one file's data), fsync-folder (the names of one
  folder), sync (everything);
- mark: a moment the checks need (the installer's start and end).

Beside the events, the replay keeps the lines the run logged: each append to
its working log, with the position among the events at which it was made.

A move between RAM and flash is what the router's mv makes of it: a copy
(unlink of what stood there, create, write) and an unlink of the source.

Processes share or copy what the kernel has them share or copy: a clone
with CLONE_FILES shares its parent's descriptor table (threads, the
emulator's own among them), one without gets a copy (fork, vfork,
posix_spawn); CLONE_FS shares the working folder. An execve gives the
process a table of its own without its close-on-exec descriptors, and ends
the other threads of its group.
"""

import dataclasses
import posixpath
from dataclasses import dataclass, field

from . import snapshot as snap
from . import storage as places
from . import trace as tr

METADATA = frozenset({"create", "mkdir", "symlink", "link", "unlink", "rmdir", "rename",
                      "truncate"})
# The two installers a run can start, one for each working place.
ROUTER_INSTALLERS = ("/home/tmp/fs-validator", "/tmp/fs-validator")
# The working log, in RAM: what is appended to it is what the run logged.
ROUTER_LOGS = ("/tmp/upgrade_log",)
_COMMAND_SHOWN = 120  # characters of a command line in reports


class ModelError(Exception):
    """The run did something the model cannot follow faithfully."""


@dataclass
class Event:
    kind: str
    path: str = None
    dest: str = None  # of a rename
    ino: int = None
    offset: int = 0
    data: bytes = b""
    size: int = 0  # of a truncate
    target: str = None  # of a symlink
    status: int = None  # of the installer's end
    call: object = None  # the trace's Call or Exit
    pid: int = 0
    command: str = ""

    def describe(self):
        what = {"symlink": "symlink %s -> %s" % (self.path, self.target),
                "rename": "rename %s to %s" % (self.path, self.dest),
                "truncate": "truncate %s to %d bytes" % (self.path, self.size),
                "write": "write %d bytes to %s" % (len(self.data), self.path),
                "fsync-folder": "fsync of the folder %s" % self.path,
                "sync": "sync", "mark": self.path}.get(self.kind, "%s %s" % (self.kind, self.path))
        return "%s (%s)" % (what, self.command) if self.command else what


@dataclass
class Logged:
    """A line (or lines) that the run logged: one append to its working log,
    made once the first position events had happened."""

    position: int
    pid: int
    data: bytes


class _Node:
    __slots__ = ("ino", "kind", "data", "target", "entries", "flash")

    def __init__(self, ino, kind, flash, data=b"", target=None):
        self.ino, self.kind, self.flash = ino, kind, flash
        self.data, self.target = data, target
        self.entries = {} if kind == "dir" else None


class _OpenFile:
    __slots__ = ("node", "pos", "append", "dirty", "path", "references")

    def __init__(self, node, path, append=False):
        self.node, self.path, self.append = node, path, append
        self.pos, self.dirty, self.references = 0, False, 0


class _Table(dict):
    """A descriptor table: fd -> (open file or None, close-on-exec). The
    recorded command's first table comes from before the recording: a
    descriptor of it (or of a copy of it) that the run never set nor closed
    may have been open from the start (the console it was started with)."""

    __slots__ = ("from_start", "touched")

    def __init__(self, items=(), from_start=False, touched=()):
        super().__init__(items)
        self.from_start, self.touched = from_start, set(touched)

    def copy(self):
        return _Table(self, self.from_start, self.touched)


class _Folders:
    """What CLONE_FS shares: the working folder."""

    __slots__ = ("cwd",)

    def __init__(self, cwd):
        self.cwd = cwd


class _Process:
    def __init__(self, pid, group, fds, folders, argv, installer):
        self.pid, self.group, self.fds, self.folders = pid, group, fds, folders
        self.argv, self.installer = argv, installer

    @property
    def cwd(self):
        return self.folders.cwd

    @property
    def command(self):
        """The command line, its program by name only."""
        words = [a.decode("latin-1") for a in self.argv]
        text = " ".join([posixpath.basename(words[0])] + words[1:]) if words else ""
        return text if len(text) <= _COMMAND_SHOWN else text[:_COMMAND_SHOWN - 3] + "..."


@dataclass
class Run:
    """A run replayed: its flash events and what the checks need to know."""

    events: list
    initial: dict  # the flash at the start: path -> ("file", ino) | ("dir",) | ("link", target)
    contents: dict  # ino -> bytes or Opaque at the start (what reached the flash)
    versions: dict  # ino -> set of contents a writer left complete (on close)
    final: snap.Snapshot  # every followed file at the end, RAM and flash
    installer_pids: set = field(default_factory=set)
    storage: object = None
    logged: list = field(default_factory=list)  # Logged, in order

    def with_events(self, events):
        """The same run with other events (a seeded fault): each line logged
        stays just before the event it came before, or the first of those
        after it that the new events keep."""
        at = {id(e): i for i, e in enumerate(events)}
        logged = []
        for line in self.logged:
            position = next((at[id(e)] for e in self.events[line.position:] if id(e) in at),
                            len(events))
            logged.append(dataclasses.replace(line, position=position))
        return dataclasses.replace(self, events=events, logged=logged)


def _normal(path):
    """The path without repeated slashes, "." and "..", taken as text: the
    runs' paths hold no link before a ".."."""
    path = posixpath.normpath(path) if path else path
    return "/" + path.lstrip("/") if path.startswith("//") else path


class _Replay:
    def __init__(self, before, storage, installers, logs):
        self.storage = storage
        self.installers = set(installers)
        self.logs = set(logs)
        self.events = []
        self.logged = []
        self.versions = {}
        self.next_ino = 1
        self.root = self._node("dir", True)
        for path in sorted(before, key=lambda p: (p.count("/"), p)):
            if path == "/":
                continue
            entry = before[path]
            parent, name = self._exact(posixpath.dirname(path)), posixpath.basename(path)
            if parent is None or parent.kind != "dir":
                raise ModelError("%s: its folder is not in the snapshot" % path)
            node = self._node(entry.kind, storage.kind(path) == places.FLASH, entry.data or b"",
                              entry.target)
            if entry.kind == "file" and isinstance(entry.data, bytes):
                self.versions[node.ino].add(entry.data)
            parent.entries[name] = node
        self.initial, self.contents = self._flash_state()
        self.procs = {}
        self.installer_pids = set()
        self.installer_root = None

    # --- the tree

    def _node(self, kind, flash, data=b"", target=None):
        node = _Node(self.next_ino, kind, flash, data, target)
        self.next_ino += 1
        if kind == "file":
            self.versions[node.ino] = set()
        return node

    def _exact(self, path):
        node = self.root
        for name in [p for p in path.split("/") if p]:
            if node is None or node.kind != "dir":
                return None
            node = node.entries.get(name)
        return node

    def _walk(self, path, follow_last, depth=0):
        """(canonical path, node or None, parent folder node) of an absolute
        path; intermediate links are always followed. None when the path is
        in a place the model does not follow."""
        path = _normal(path)
        if not self.storage.followed(path):
            return None
        if depth > 40:
            raise ModelError("%s: too many levels of links" % path)
        parts = [p for p in path.split("/") if p]
        canon, node, parent = [], self.root, None
        for i, name in enumerate(parts):
            if node is None or node.kind != "dir":
                folder = "/" + "/".join(canon)
                raise ModelError("%s: %s is not a folder in the model" % (path, folder))
            child = node.entries.get(name)
            last = i == len(parts) - 1
            if child is not None and child.kind == "link" and (follow_last or not last):
                base = "/" + "/".join(canon)
                target = child.target if child.target.startswith("/") else base + "/" + child.target
                return self._walk(target + "/" + "/".join(parts[i + 1:]), follow_last, depth + 1)
            canon.append(name)
            parent, node = node, child
        return "/" + "/".join(canon), node, parent

    def _flash_state(self):
        paths, contents = {}, {}

        def visit(path, node):
            if node.flash:
                if node.kind == "file":
                    paths[path] = ("file", node.ino)
                    contents[node.ino] = node.data
                elif node.kind == "link":
                    paths[path] = ("link", node.target)
                else:
                    paths[path] = ("dir",)
            for name, child in (node.entries or {}).items():
                visit(posixpath.join(path, name), child)

        visit("/", self.root)
        return paths, contents

    def snapshot(self):
        out = snap.Snapshot()

        def visit(path, node):
            if node.kind == "file":
                out[path] = snap.Entry("file", node.data)
            elif node.kind == "link":
                out[path] = snap.Entry("link", target=node.target)
            else:
                out[path] = snap.Entry("dir")
                for name, child in node.entries.items():
                    visit(posixpath.join(path, name), child)

        visit("/", self.root)
        return out

    # --- events

    def _emit(self, call, kind, **fields):
        proc = self.procs.get(call.pid)
        self.events.append(Event(kind, call=call, pid=call.pid,
                                 command=proc.command if proc else "", **fields))

    def _path_of(self, node):
        """A path at which node is linked now, for reports."""
        def find(path, here):
            if here is node:
                return path
            for name, child in (here.entries or {}).items():
                found = find(posixpath.join(path, name), child)
                if found:
                    return found
            return None
        return find("/", self.root) or "(unnamed file %d)" % node.ino

    def _create(self, call, parent, path, kind, data=b"", target=None):
        node = self._node(kind, self.storage.kind(path) == places.FLASH, data, target)
        parent.entries[posixpath.basename(path)] = node
        if node.flash:
            if kind == "file":
                self._emit(call, "create", path=path, ino=node.ino)
            elif kind == "dir":
                self._emit(call, "mkdir", path=path)
            else:
                self._emit(call, "symlink", path=path, target=target)
        return node

    def _write(self, call, node, offset, data):
        if isinstance(node.data, snap.Opaque):
            raise ModelError("a write into %s, held by its size only" % self._path_of(node))
        node.data = snap.written(node.data, offset, data)
        if node.flash:
            self._emit(call, "write", path=self._path_of(node), ino=node.ino, offset=offset,
                       data=data)

    def _truncate(self, call, node, size):
        node.data = snap.resized(node.data, size)
        if node.flash:
            self._emit(call, "truncate", path=self._path_of(node), ino=node.ino, size=size)

    def _remove(self, call, parent, path, node):
        """Removes what stands at path (a folder with all it holds)."""
        if node.kind == "dir":
            for name, child in list(node.entries.items()):
                self._remove(call, node, posixpath.join(path, name), child)
        del parent.entries[posixpath.basename(path)]
        if node.flash:
            self._emit(call, "rmdir" if node.kind == "dir" else "unlink", path=path)

    def _copy(self, call, node, parent, path):
        """A copy of node at path, in the storage of path, as mv makes it."""
        copy = self._create(call, parent, path, node.kind, target=node.target)
        if node.kind == "file":
            if isinstance(node.data, snap.Opaque):
                raise ModelError("%s: a copy of a file held by its size only" % path)
            if node.data:
                self._write(call, copy, 0, node.data)
            self.versions[copy.ino] = {node.data}
        elif node.kind == "dir":
            for name, child in node.entries.items():
                self._copy(call, child, copy, posixpath.join(path, name))
        return copy

    # --- processes and descriptors

    def _proc(self, pid):
        proc = self.procs.get(pid)
        if proc is None:
            raise ModelError("process %d is not known" % pid)
        return proc

    def _set_fd(self, proc, fd, opened, cloexec=False):
        self._close(proc, fd)
        proc.fds[fd] = (opened, cloexec)
        proc.fds.touched.add(fd)
        if opened is not None:
            opened.references += 1

    def _close(self, proc, fd):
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

    def _opened(self, proc, arg):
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
            if self._lookup(path) is None:
                return None  # open before the recording, and no file of the router's
            raise ModelError("descriptor %d of process %d (%s) was never seen opened, and from "
                             "before the recording only what is not the router's is followed"
                             % (fd, proc.pid, path))
        raise ModelError("descriptor %d of process %d (%s) was never seen opened"
                         % (fd, proc.pid, path))

    def _lookup(self, path):
        """The node at path, or None where the router has none."""
        try:
            walked = self._walk(path, True)
        except ModelError:
            return None
        return walked[1] if walked is not None else None

    def _file(self, proc, arg):
        opened = self._opened(proc, arg)
        return opened if opened is not None and opened.node is not None and \
            opened.node.kind == "file" else None

    def _path(self, proc, dirfd, arg):
        text = tr.unquote(arg).decode("latin-1")
        if text.startswith("/"):
            return _normal(text)
        base = tr.annotation(dirfd) if dirfd is not None else proc.cwd
        if base is None or not base.startswith("/"):
            opened = self._opened(proc, dirfd)
            base = opened.path if opened is not None else None
        if base is None:
            raise ModelError("a path relative to an unknown folder: %s" % text)
        return _normal(base + "/" + text) if text else _normal(base)

    def _proc_fd(self, proc, path):
        """The node behind /proc/self/fd/N or /proc/PID/fd/N, else None."""
        parts = path.split("/")
        if len(parts) == 5 and parts[1] == "proc" and parts[3] == "fd":
            owner = proc if parts[2] == "self" else self.procs.get(int(parts[2]))
            held = owner.fds.get(int(parts[4])) if owner is not None else None
            if held is None or held[0] is None:
                raise ModelError("%s is not a descriptor the model follows" % path)
            return held[0].node
        return None

    # --- the calls

    def run(self, trace):
        first = trace.first_pid
        self.procs[first] = _Process(first, first, _Table(from_start=True), _Folders("/"), [],
                                     False)
        for event in trace.events:
            if isinstance(event, tr.Spawn):
                self._spawn(event)
            elif isinstance(event, tr.Superseded):
                self._superseded(event)
            elif isinstance(event, tr.Exit):
                self._exit(event)
            elif not event.failed:
                handler = getattr(self, "_call_" + event.name, None)
                if handler is not None:
                    try:
                        handler(self._proc(event.pid), event, event.args)
                    except ModelError as e:
                        raise ModelError("trace line %d, %s: %s" % (event.line, event.text(), e))
                    except (IndexError, ValueError, tr.TraceError) as e:
                        raise ModelError("trace line %d, %s: cannot read it (%s)"
                                         % (event.line, event.text(), e))
        return Run(self.events, self.initial, self.contents, self.versions, self.snapshot(),
                   self.installer_pids, self.storage, self.logged)

    def _spawn(self, event):
        parent = self._proc(event.parent)
        flags = event.clone_flags()
        fds = parent.fds if "CLONE_FILES" in flags else self._copy_table(parent.fds)
        folders = parent.folders if "CLONE_FS" in flags else _Folders(parent.cwd)
        group = parent.group if "CLONE_THREAD" in flags else event.pid
        self.procs[event.pid] = _Process(event.pid, group, fds, folders, parent.argv,
                                         parent.installer)
        if parent.installer:
            self.installer_pids.add(event.pid)

    @staticmethod
    def _copy_table(fds):
        for opened, _ in fds.values():
            if opened is not None:
                opened.references += 1
        return fds.copy()

    def _superseded(self, event):
        thread = self.procs.pop(event.thread, None)
        if thread is None:
            raise ModelError("trace line %d: process %d is not known" % (event.line, event.thread))
        self._leave(self.procs.pop(event.pid, None))
        thread.pid = event.pid
        self.procs[event.pid] = thread
        if event.thread in self.installer_pids:
            self.installer_pids.add(event.pid)

    def _leave(self, proc):
        """proc ends: its descriptors close unless another process shares
        its table."""
        if proc is not None and not any(other.fds is proc.fds for other in self.procs.values()):
            for fd in list(proc.fds):
                self._close(proc, fd)

    def _exit(self, event):
        proc = self.procs.pop(event.pid, None)
        if proc is None:
            return
        self._leave(proc)
        if event.pid == self.installer_root:
            self.events.append(Event("mark", path="installer-end", status=event.status,
                                     call=event, pid=event.pid, command=proc.command))

    def _call_execve(self, proc, call, args, dirfd=None):
        path = self._path(proc, dirfd, args[0])
        # A program of a place the model does not follow that takes over a
        # process (the emulator that the kernel starts for an ARM program)
        # runs the program named before it: the command stays that one's.
        if self.storage.followed(path) or not proc.argv:
            proc.argv = [tr.unquote(a) for a in tr.array_items(args[1])]
        # The other threads of the group end; the descriptor table becomes
        # the process's own.
        for other in [p for p in self.procs.values() if p.group == proc.group and p is not proc]:
            del self.procs[other.pid]
        proc.group = proc.pid
        self._call_unshare(proc, call, ["CLONE_FILES"])
        for fd, (_, cloexec) in list(proc.fds.items()):
            if cloexec:
                self._close(proc, fd)
        if path in self.installers and not proc.installer:
            proc.installer = True
            self.installer_pids.add(proc.pid)
            self.installer_root = proc.pid
            self._emit(call, "mark", path="installer-start")

    def _call_unshare(self, proc, call, args):
        flags = args[0].split("|")
        if "CLONE_FILES" in flags and any(other.fds is proc.fds for other in self.procs.values()
                                          if other is not proc):
            proc.fds = self._copy_table(proc.fds)
        if "CLONE_FS" in flags:
            proc.folders = _Folders(proc.cwd)

    def _call_execveat(self, proc, call, args):
        self._call_execve(proc, call, args[1:], args[0])

    def _open(self, proc, call, dirfd, path_arg, flags, mode="0"):
        fd = call.value
        flags = set(flags.split("|"))
        path = self._path(proc, dirfd, path_arg)
        through = self._proc_fd(proc, path)
        if through is not None:
            self._set_fd(proc, fd, _OpenFile(through, path, "O_APPEND" in flags),
                         "O_CLOEXEC" in flags)
            return
        if "O_TMPFILE" in flags:
            walked = self._walk(path, True)
            node = None if walked is None else self._node("file", walked[1].flash)
            self._set_fd(proc, fd, None if node is None else _OpenFile(node, path),
                         "O_CLOEXEC" in flags)
            return
        follow = "O_NOFOLLOW" not in flags and not {"O_CREAT", "O_EXCL"} <= flags
        walked = self._walk(path, follow)
        if walked is None:
            self._set_fd(proc, fd, None, "O_CLOEXEC" in flags)
            return
        canon, node, parent = walked
        if node is None:
            if "O_CREAT" not in flags:
                raise ModelError("%s opened, but the model has no such file" % canon)
            node = self._create(call, parent, canon, "file")
        opened = _OpenFile(node, canon, "O_APPEND" in flags)
        if node.kind == "file" and "O_TRUNC" in flags and flags & {"O_WRONLY", "O_RDWR"}:
            if len(node.data):
                self._truncate(call, node, 0)
            opened.dirty = True  # emptied on purpose: a version even if nothing follows
        self._set_fd(proc, fd, opened, "O_CLOEXEC" in flags)

    def _call_open(self, proc, call, args):
        self._open(proc, call, None, args[0], args[1])

    def _call_openat(self, proc, call, args):
        self._open(proc, call, args[0], args[1], args[2])

    def _call_creat(self, proc, call, args):
        self._open(proc, call, None, args[0], "O_WRONLY|O_CREAT|O_TRUNC")

    def _call_openat2(self, proc, call, args):
        flags = args[2].split("flags=", 1)[1].split(",", 1)[0].rstrip("}")
        self._open(proc, call, args[0], args[1], flags)

    def _call_close(self, proc, call, args):
        self._close(proc, tr.number(args[0]))

    def _call_close_range(self, proc, call, args):
        first, last = tr.number(args[0]), tr.number(args[1])
        for fd in [fd for fd in proc.fds if first <= fd <= last]:
            if "CLOSE_RANGE_CLOEXEC" in args[2]:
                proc.fds[fd] = (proc.fds[fd][0], True)
            else:
                self._close(proc, fd)

    def _dup(self, proc, old, new, cloexec):
        held = proc.fds.get(tr.number(old))
        if new != tr.number(old):
            self._set_fd(proc, new, held[0] if held else self._opened(proc, old), cloexec)

    def _call_dup(self, proc, call, args):
        self._dup(proc, args[0], call.value, False)

    _call_dup2 = _call_dup

    def _call_dup3(self, proc, call, args):
        self._dup(proc, args[0], call.value, "O_CLOEXEC" in args[2])

    def _call_fcntl(self, proc, call, args):
        command = args[1]
        fd = tr.number(args[0])
        if command in ("F_DUPFD", "F_DUPFD_CLOEXEC"):
            self._dup(proc, args[0], call.value, command == "F_DUPFD_CLOEXEC")
        elif command == "F_SETFD" and fd in proc.fds:
            proc.fds[fd] = (proc.fds[fd][0], "FD_CLOEXEC" in args[2])
        elif command == "F_SETFL" and fd in proc.fds and proc.fds[fd][0] is not None:
            proc.fds[fd][0].append = "O_APPEND" in args[2]

    _call_fcntl64 = _call_fcntl

    def _call_pipe(self, proc, call, args):
        for item in tr.array_items(args[0]):
            self._set_fd(proc, tr.number(item), None, len(args) > 1 and "O_CLOEXEC" in args[1])

    _call_pipe2 = _call_pipe

    def _call_chdir(self, proc, call, args):
        walked = self._walk(self._path(proc, None, args[0]), True)
        if walked is not None:
            proc.folders.cwd = walked[0]

    def _call_fchdir(self, proc, call, args):
        opened = self._opened(proc, args[0])
        proc.folders.cwd = opened.path if opened is not None else tr.annotation(args[0])

    def _call_mmap(self, proc, call, args):
        if "MAP_SHARED" in args[3] and "PROT_WRITE" in args[2] and args[4] != "-1":
            opened = self._file(proc, args[4])
            if opened is not None:
                raise ModelError("a shared writable mapping of %s" % opened.path)

    _call_mmap2 = _call_mmap

    def _call_read(self, proc, call, args):
        opened = self._file(proc, args[0])
        if opened is not None:
            opened.pos += call.value

    _call_readv = _call_read

    def _call_lseek(self, proc, call, args):
        opened = self._file(proc, args[0])
        if opened is not None:
            opened.pos = call.value

    def _call__llseek(self, proc, call, args):
        opened = self._file(proc, args[0])
        if opened is not None:
            opened.pos = tr.number(args[3])

    def _put(self, call, opened, data, offset=None):
        if len(data) != call.value:
            raise ModelError("%d bytes written, %d in the dump" % (call.value, len(data)))
        if offset is None or offset < 0:
            offset = len(opened.node.data) if opened.append else opened.pos
            opened.pos = offset + len(data)
        self._write(call, opened.node, offset, data)
        opened.dirty = True
        if opened.append and opened.path in self.logs:
            self.logged.append(Logged(len(self.events), call.pid, data))

    def _call_write(self, proc, call, args):
        opened = self._file(proc, args[0])
        if opened is not None:
            self._put(call, opened, call.data)

    _call_writev = _call_write

    def _call_pwrite64(self, proc, call, args):
        opened = self._file(proc, args[0])
        if opened is not None:
            self._put(call, opened, call.data, tr.number(args[3]))

    _call_pwritev = _call_pwritev2 = _call_pwrite64

    def _transfer(self, proc, call, source_arg, source_offset, dest_arg, dest_offset):
        source = self._file(proc, source_arg)
        dest = self._file(proc, dest_arg)
        if dest is None:
            if source is not None and source_offset == "NULL":
                source.pos += call.value
            return
        if source is None:
            raise ModelError("%s filled from outside what the model follows" % dest.path)
        if isinstance(source.node.data, snap.Opaque):
            raise ModelError("%s filled from a file held by its size only" % dest.path)
        if source_offset == "NULL":
            start = source.pos
            source.pos += call.value
        else:
            start = tr.number(source_offset)
        data = source.node.data[start:start + call.value]
        self._put(call, dest, data, None if dest_offset == "NULL" else tr.number(dest_offset))

    def _call_sendfile(self, proc, call, args):
        self._transfer(proc, call, args[1], args[2], args[0], "NULL")

    _call_sendfile64 = _call_sendfile

    def _call_copy_file_range(self, proc, call, args):
        self._transfer(proc, call, args[0], args[1], args[2], args[3])

    def _call_splice(self, proc, call, args):
        if self._file(proc, args[2]) is not None:
            raise ModelError("a splice into a file the model follows")

    def _call_truncate(self, proc, call, args):
        walked = self._walk(self._path(proc, None, args[0]), True)
        if walked is not None:
            self._truncate(call, walked[1], tr.number(args[1]))

    _call_truncate64 = _call_truncate

    def _call_ftruncate(self, proc, call, args):
        opened = self._file(proc, args[0])
        if opened is not None:
            self._truncate(call, opened.node, tr.number(args[1]))
            opened.dirty = True

    _call_ftruncate64 = _call_ftruncate

    def _call_fallocate(self, proc, call, args):
        opened = self._file(proc, args[0])
        if opened is None:
            return
        end = tr.number(args[2]) + tr.number(args[3])
        if args[1] == "0" and end > len(opened.node.data):
            self._truncate(call, opened.node, end)
        elif args[1] not in ("0", "FALLOC_FL_KEEP_SIZE"):
            raise ModelError("fallocate %s of %s" % (args[1], opened.path))

    def _rename(self, proc, call, olddir, old, newdir, new, flags=""):
        source = self._walk(self._path(proc, olddir, old), False)
        dest = self._walk(self._path(proc, newdir, new), False)
        if source is None and dest is None:
            return
        if source is None or dest is None:
            raise ModelError("a move between a followed place and one outside")
        if "RENAME_EXCHANGE" in flags:
            raise ModelError("an exchange of two names")
        (spath, snode, sparent), (dpath, dnode, dparent) = source, dest
        if snode is None:
            raise ModelError("%s moved, but the model has no such file" % spath)
        if snode is dnode:
            return
        skind, dkind = self.storage.kind(spath), self.storage.kind(dpath)
        if skind == dkind:
            del sparent.entries[posixpath.basename(spath)]
            dparent.entries[posixpath.basename(dpath)] = snode
            if snode.flash:
                self._emit(call, "rename", path=spath, dest=dpath)
            return
        # Between RAM and flash the router's mv copies and unlinks.
        for other in self.procs.values():
            for held, _ in other.fds.values():
                if held is not None and held.node is snode:
                    raise ModelError("%s is open in process %d while moved between RAM and flash"
                                     % (spath, other.pid))
        if dnode is not None:
            self._remove(call, dparent, dpath, dnode)
        self._copy(call, snode, dparent, dpath)
        self._remove(call, sparent, spath, snode)

    def _call_rename(self, proc, call, args):
        self._rename(proc, call, None, args[0], None, args[1])

    def _call_renameat(self, proc, call, args):
        self._rename(proc, call, args[0], args[1], args[2], args[3])

    def _call_renameat2(self, proc, call, args):
        self._rename(proc, call, args[0], args[1], args[2], args[3], args[4])

    def _unlink(self, proc, call, dirfd, arg):
        walked = self._walk(self._path(proc, dirfd, arg), False)
        if walked is not None:
            path, node, parent = walked
            if node is None:
                raise ModelError("%s removed, but the model has no such file" % path)
            self._remove(call, parent, path, node)

    def _call_unlink(self, proc, call, args):
        self._unlink(proc, call, None, args[0])

    def _call_unlinkat(self, proc, call, args):
        self._unlink(proc, call, args[0], args[1])

    _call_rmdir = _call_unlink

    def _mkdir(self, proc, call, dirfd, arg):
        walked = self._walk(self._path(proc, dirfd, arg), False)
        if walked is not None:
            self._create(call, walked[2], walked[0], "dir")

    def _call_mkdir(self, proc, call, args):
        self._mkdir(proc, call, None, args[0])

    def _call_mkdirat(self, proc, call, args):
        self._mkdir(proc, call, args[0], args[1])

    def _symlink(self, proc, call, target, dirfd, arg):
        walked = self._walk(self._path(proc, dirfd, arg), False)
        if walked is not None:
            self._create(call, walked[2], walked[0], "link",
                         target=tr.unquote(target).decode("latin-1"))

    def _call_symlink(self, proc, call, args):
        self._symlink(proc, call, args[0], None, args[1])

    def _call_symlinkat(self, proc, call, args):
        self._symlink(proc, call, args[0], args[1], args[2])

    def _link(self, proc, call, olddir, old, newdir, new, flags):
        old_path = tr.unquote(old).decode("latin-1")
        if not old_path and "AT_EMPTY_PATH" in flags:
            opened = self._opened(proc, olddir)
            node = opened.node if opened is not None else None
        else:
            path = self._path(proc, olddir, old)
            node = self._proc_fd(proc, path)
            if node is None:
                walked = self._walk(path, "AT_SYMLINK_FOLLOW" in flags)
                node = walked[1] if walked is not None else None
        dest = self._walk(self._path(proc, newdir, new), False)
        if node is None and dest is None:
            return
        if node is None or dest is None or node.flash != (
                self.storage.kind(dest[0]) == places.FLASH):
            raise ModelError("a link between places of different storage")
        dest[2].entries[posixpath.basename(dest[0])] = node
        if node.flash:
            self._emit(call, "link", path=dest[0], ino=node.ino)

    def _call_link(self, proc, call, args):
        self._link(proc, call, None, args[0], None, args[1], "")

    def _call_linkat(self, proc, call, args):
        self._link(proc, call, args[0], args[1], args[2], args[3], args[4])

    def _call_fsync(self, proc, call, args):
        opened = self._opened(proc, args[0])
        node = opened.node if opened is not None else None
        if node is None or not node.flash:
            return
        if node.kind == "file":
            self._emit(call, "fsync", path=self._path_of(node), ino=node.ino)
        elif node.kind == "dir":
            self._emit(call, "fsync-folder", path=self._path_of(node))

    _call_fdatasync = _call_fsync

    def _call_sync(self, proc, call, args):
        self._emit(call, "sync")

    def _call_syncfs(self, proc, call, args):
        opened = self._opened(proc, args[0])
        if opened is not None and opened.node is not None and opened.node.flash:
            self._emit(call, "sync")


def replay(trace, before, storage=places.ROUTER, installers=ROUTER_INSTALLERS, logs=ROUTER_LOGS):
    """The Run that trace makes of the files in before (a Snapshot), on the
    router's storage. installers are the paths whose start marks the
    installer's run; logs those of the working log, whose appends are the
    lines the run logged."""
    return _Replay(before, storage, installers, logs).run(trace)
