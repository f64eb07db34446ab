"""A router's files at one moment, read from a copy of its root: the root the
run found (the recorder's copy) or the one it left (simrouter --keep)."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Union

# Larger files (an upload, a filler) are held as their size alone: nothing
# the explorer checks is ever that large. The recorder copies them so.
OPAQUE_SIZE = 1 << 20


@dataclass(frozen=True)
class Opaque:
    """The bytes of a file too large to hold: only its size is known."""

    size: int

    def __len__(self) -> int:
        return self.size


def resized(data: Union[bytes, Opaque], size: int) -> Union[bytes, Opaque]:
    """The bytes of a file cut or extended with zeros to size; of a file held
    by its size only, what is known of it then: nothing when emptied. An
    empty file made larger than OPAQUE_SIZE (a filler) is held by its size."""
    if isinstance(data, Opaque) or (not data and size > OPAQUE_SIZE):
        return b"" if size == 0 else Opaque(size)
    return data[:size] + b"\0" * (size - len(data))


def written(data: Union[bytes, Opaque], offset: int, new: bytes) -> bytes:
    """The bytes of a file after new is written into it at offset, a gap
    before it read as zeros."""
    if isinstance(data, Opaque):
        raise ValueError("a write into a file held by its size only")
    return data[:offset] + b"\0" * (offset - len(data)) + new + data[offset + len(new):]


@dataclass(frozen=True)
class Entry:
    kind: str  # "file", "dir" or "link"
    data: Union[bytes, Opaque, None] = None  # for a file
    target: Optional[str] = None  # for a link

    def describe(self) -> str:
        if self.kind == "file":
            return "file of %d bytes" % len(self.data or b"")
        return "link to %s" % self.target if self.kind == "link" else "directory"


def _size(entry: Entry) -> int:
    return len(entry.data or b"")


class Snapshot(dict[str, Entry]):
    """Router path -> Entry."""

    @classmethod
    def from_tree(cls, root: str, skip: Iterable[str] = ()) -> Snapshot:
        """The files below the folder root, as router paths ("/etc/..."),
        leaving out the router paths in skip and everything below them."""
        snapshot = cls()
        skipped = set(skip)
        for folder, dirs, files in os.walk(root):
            relative = os.path.relpath(folder, root)
            inside = "/" if relative == "." else "/" + relative
            if inside in skipped:
                dirs[:] = []
                continue
            snapshot[inside] = Entry("dir")
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(inside, name)
                full = os.path.join(folder, name)
                if path in skipped:
                    continue
                st = os.lstat(full)
                if stat.S_ISLNK(st.st_mode):
                    snapshot[path] = Entry("link", target=os.readlink(full))
                elif stat.S_ISREG(st.st_mode):
                    if st.st_size > OPAQUE_SIZE:
                        snapshot[path] = Entry("file", Opaque(st.st_size))
                    else:
                        with open(full, "rb") as f:
                            snapshot[path] = Entry("file", f.read())
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
        return snapshot

    @staticmethod
    def copy_tree(root: str, copy: str, skip: Iterable[str] = ()) -> None:
        """Copies the files below the folder root to the new folder copy as
        from_tree reads them (a larger file as its size alone), leaving out
        the router paths in skip. No link of the root's is ever followed:
        root may be a router's, whose links point anywhere on this machine."""
        skipped = set(skip)
        for folder, dirs, files, folder_fd in os.fwalk(root, follow_symlinks=False):
            relative = os.path.relpath(folder, root)
            inside = "/" if relative == "." else "/" + relative
            at = os.path.normpath(os.path.join(copy, relative))
            os.mkdir(at)
            for name in sorted(dirs) + sorted(files):
                if os.path.join(inside, name) in skipped:
                    continue
                st = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
                if stat.S_ISLNK(st.st_mode):
                    os.symlink(os.readlink(name, dir_fd=folder_fd), os.path.join(at, name))
                elif stat.S_ISREG(st.st_mode):
                    with open(os.path.join(at, name), "wb") as out:
                        if st.st_size > OPAQUE_SIZE:
                            out.truncate(st.st_size)
                            continue
                        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK,
                                     dir_fd=folder_fd)
                        with os.fdopen(fd, "rb") as f:
                            out.write(f.read())
            dirs[:] = [d for d in dirs if os.path.join(inside, d) not in skipped]

    def differences(self, other: Snapshot,
                    where: Callable[[str], bool] = lambda path: True) -> list[str]:
        """Texts naming each path, among those where() accepts, at which this
        snapshot and other differ."""
        out = []
        for path in sorted(set(self) | set(other)):
            if not where(path):
                continue
            mine, theirs = self.get(path), other.get(path)
            if mine == theirs:
                continue
            if mine is None:
                out.append("%s: %s, only in the kept root" % (path, theirs.describe()
                                                              if theirs else "nothing"))
            elif theirs is None:
                out.append("%s: %s, only in the replay" % (path, mine.describe()))
            elif mine.kind == theirs.kind == "file" and _size(mine) == _size(theirs) and (
                    isinstance(mine.data, Opaque) or isinstance(theirs.data, Opaque)):
                continue  # the same size is all that is known
            elif mine.kind == theirs.kind == "file" and _size(mine) == _size(theirs):
                out.append("%s: %s, other bytes in the kept root" % (path, mine.describe()))
            else:
                out.append("%s: %s in the replay, %s in the kept root"
                           % (path, mine.describe(), theirs.describe()))
        return out
