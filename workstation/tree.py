"""What is on a router's root, and what a run changed on it: the one walker
of a router's tree on this machine (walk), which the rehearsal's snapshots
here and the crash-state explorer's (workstation/explorer/snapshot.py) use.

The walk runs on this machine over a router's root while no process of the
router runs, without following a single link of the router's: every
directory is entered by descriptor and every file opened without following
links, so an image's links cannot lead it to this machine's files.
"""

import hashlib
import os
import stat
from dataclasses import dataclass, field
from typing import Callable, Iterable, Iterator, Literal, Optional

from workstation.serialised import omitted_when_none

SIMULATOR_FOLDERS = ("sim", "sys", "proc", "dev")
CHUNK = 1 << 20
KINDS = ((stat.S_ISREG, "file"), (stat.S_ISDIR, "directory"), (stat.S_ISLNK, "link"),
         (stat.S_ISFIFO, "fifo"), (stat.S_ISSOCK, "socket"))
ChangeKind = Literal["added", "removed", "changed"]


@dataclass
class Entry:
    """A path of the router's root: its kind (file, directory, link, fifo,
    socket or device), size (a file's, else 0), mode, owner, group, and the
    link's target or the file's digest ("sha256:" and the hexadecimal)."""

    kind: str
    size: int
    mode: str
    owner: int
    group: int
    target: Optional[str] = field(default=None, metadata=omitted_when_none())
    digest: Optional[str] = field(default=None, metadata=omitted_when_none())


@dataclass
class Change:
    """A path a run added, removed or changed, with its entries before and
    after and the bytes of the change."""

    path: str
    kind: ChangeKind
    bytes: int
    before: Optional[Entry]
    after: Optional[Entry]


@dataclass
class FolderChanges:
    """The changes under one top-level folder: how many of each kind, and
    the bytes of them all."""

    folder: str
    added: int
    removed: int
    changed: int
    bytes: int


@dataclass
class Found:
    """One entry of the walk: its router path, its name in the folder open
    as folder_fd, and its lstat."""

    path: str
    name: str
    folder_fd: int
    st: os.stat_result


def walk(root: str, skip: Iterable[str] = (), top_skip: Iterable[str] = ()) -> Iterator[Found]:
    """Every entry below the folder ROOT, folders before what they hold and
    each folder's names sorted, as router paths ("/etc/..."); never enters
    a link. Leaves out the router paths in SKIP and everything below them,
    and the names in TOP_SKIP at the top."""
    skipped, top_skipped = set(skip), set(top_skip)
    for top, dirs, files, top_fd in os.fwalk(root, follow_symlinks=False):
        relative = os.path.relpath(top, root)
        inside = "" if relative == "." else "/" + relative
        if top == root:
            dirs[:] = [d for d in dirs if d not in top_skipped]
        dirs[:] = [d for d in dirs if f"{inside}/{d}" not in skipped]
        for name in sorted(dirs) + sorted(files):
            path = f"{inside}/{name}"
            if path in skipped or (top == root and name in top_skipped):
                continue
            yield Found(path, name, top_fd, os.stat(name, dir_fd=top_fd, follow_symlinks=False))


def open_file(found: Found) -> int:
    """A descriptor of the walk's regular file, never through a link and
    never waiting on what was swapped in for it."""
    return os.open(found.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                   dir_fd=found.folder_fd)


def _kind(mode: int) -> str:
    for test, name in KINDS:
        if test(mode):
            return name
    return "device"


def _digest(found: Found, progress: Callable[[int], None]) -> str:
    sha = hashlib.sha256()
    with os.fdopen(open_file(found), "rb") as f:
        while True:
            data = f.read(CHUNK)
            if not data:
                break
            sha.update(data)
            progress(len(data))
    return "sha256:" + sha.hexdigest()


def take(root: str, progress: Callable[[int], None] = lambda done: None) -> dict[str, Entry]:
    """{router path: entry} of the router's root at ROOT, the simulator's
    own folders left out."""
    entries = {}
    for found in walk(root, top_skip=SIMULATOR_FOLDERS):
        st = found.st
        kind = _kind(st.st_mode)
        entry = Entry(kind=kind, size=st.st_size if kind == "file" else 0,
                      mode=f"{stat.S_IMODE(st.st_mode):04o}", owner=st.st_uid, group=st.st_gid)
        if kind == "link":
            entry.target = os.readlink(found.name, dir_fd=found.folder_fd)
        elif kind == "file":
            entry.digest = _digest(found, progress)
        entries[found.path] = entry
    return entries


def content_bytes(root: str) -> int:
    """The bytes take() reads, for the progress it shows."""
    return sum(f.st.st_size for f in walk(root, top_skip=SIMULATOR_FOLDERS)
               if stat.S_ISREG(f.st.st_mode))


def changes(before: dict[str, Entry], after: dict[str, Entry]) -> list[Change]:
    """Every path added, removed or changed, each with its entries before
    and after and the bytes of the change: a file's size when it came or
    went, the difference of its sizes (at least 1) when it changed."""
    found = []
    for path in sorted(set(before) | set(after)):
        was, now = before.get(path), after.get(path)
        if was == now:
            continue
        kind: ChangeKind
        if was is None:
            assert now is not None
            kind, size = "added", now.size
        elif now is None:
            kind, size = "removed", was.size
        else:
            kind = "changed"
            both_files = was.kind == now.kind == "file"
            size = max(abs(now.size - was.size), 1) if both_files else now.size
        found.append(Change(path, kind, size, was, now))
    return found


def top_folder(path: str) -> str:
    return "/" + path.lstrip("/").split("/", 1)[0]


def by_folder(found: list[Change]) -> list[tuple[FolderChanges, list[Change]]]:
    """The changes under each top-level folder, the folder with the largest
    change first, each folder's largest first."""
    folders: dict[str, list[Change]] = {}
    for change in found:
        folders.setdefault(top_folder(change.path), []).append(change)
    grouped = []
    for folder, items in folders.items():
        items.sort(key=lambda c: (-c.bytes, c.path))
        counts = {k: sum(1 for c in items if c.kind == k) for k in ("added", "removed", "changed")}
        grouped.append((FolderChanges(folder, counts["added"], counts["removed"], counts["changed"],
                                      sum(c.bytes for c in items)), items))
    grouped.sort(key=lambda g: (-g[1][0].bytes, g[0].folder))
    return grouped
