"""A router's files at one moment, read from a copy of its root: the root the
run found (the recorder's copy) or the one it left (simrouter --keep)."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Union

from workstation.tree import open_file, walk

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
        leaving out the router paths in skip and everything below them.
        No link of the root's is ever followed (workstation/tree.py's walk)."""
        snapshot = cls()
        skipped = set(skip)
        if "/" in skipped:
            return snapshot
        snapshot["/"] = Entry("dir")
        for found in walk(root, skip=skipped):
            mode = found.st.st_mode
            if stat.S_ISDIR(mode):
                snapshot[found.path] = Entry("dir")
            elif stat.S_ISLNK(mode):
                snapshot[found.path] = Entry("link", target=os.readlink(found.name,
                                                                       dir_fd=found.folder_fd))
            elif stat.S_ISREG(mode):
                if found.st.st_size > OPAQUE_SIZE:
                    snapshot[found.path] = Entry("file", Opaque(found.st.st_size))
                else:
                    with os.fdopen(open_file(found), "rb") as f:
                        snapshot[found.path] = Entry("file", f.read())
        return snapshot

    @staticmethod
    def copy_tree(root: str, copy: str, skip: Iterable[str] = ()) -> None:
        """Copies the files below the folder root to the new folder copy as
        from_tree reads them (a larger file as its size alone), leaving out
        the router paths in skip. No link of the root's is ever followed:
        root may be a router's, whose links point anywhere on this machine."""
        os.mkdir(copy)
        for found in walk(root, skip=skip):
            at = copy + found.path
            mode = found.st.st_mode
            if stat.S_ISDIR(mode):
                os.mkdir(at)
            elif stat.S_ISLNK(mode):
                os.symlink(os.readlink(found.name, dir_fd=found.folder_fd), at)
            elif stat.S_ISREG(mode):
                with open(at, "wb") as out:
                    if found.st.st_size > OPAQUE_SIZE:
                        out.truncate(found.st.st_size)
                        continue
                    with os.fdopen(open_file(found), "rb") as f:
                        out.write(f.read())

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
