"""The router's files as the replay holds them: a tree of nodes (files,
folders and links), each on the flash or in RAM by the place where it was
made, and the changes to it that reach the flash as events."""

from __future__ import annotations

import posixpath
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Set, Tuple

from . import snapshot as snap
from . import storage as places
from .model import Data, ModelError, PathEntry

_MAX_LINKS = 40  # levels of links a path may pass through, as the kernel's

# What the tree hands the replay for each change that reaches the flash:
# the event's kind and its fields.
Emit = Callable[..., None]


class Node:
    """A file, a folder or a link; a folder's entries by name."""

    __slots__ = ("ino", "kind", "data", "target", "entries", "flash")

    def __init__(self, ino: int, kind: str, flash: bool, data: Data = b"",
                 target: Optional[str] = None) -> None:
        self.ino, self.kind, self.flash = ino, kind, flash
        self.data: Data = data
        self.target = target
        self.entries: Dict[str, Node] = {}


@dataclass
class Walked:
    """Where a path leads: its canonical path, the node there (None when
    nothing stands there yet) and the folder that holds it (None for /)."""

    path: str
    node: Optional[Node]
    parent: Optional[Node]

    def folder(self) -> Node:
        if self.parent is None:
            raise ModelError("%s has no folder above it" % self.path)
        return self.parent


def normal(path: str) -> str:
    """The path without repeated slashes, "." and "..", taken as text: the
    runs' paths hold no link before a ".."."""
    path = posixpath.normpath(path) if path else path
    return "/" + path.lstrip("/") if path.startswith("//") else path


class Tree:
    """The files of one run, from the snapshot of the root it found, and the
    versions of each file that a writer left complete."""

    def __init__(self, before: snap.Snapshot, storage: places.Storage, emit: Emit) -> None:
        self.storage = storage
        self.emit = emit
        self.versions: Dict[int, Set[Data]] = {}
        self.next_ino = 1
        self.root = self.node("dir", True)
        for path in sorted(before, key=lambda p: (p.count("/"), p)):
            if path == "/":
                continue
            entry = before[path]
            parent, name = self.exact(posixpath.dirname(path)), posixpath.basename(path)
            if parent is None or parent.kind != "dir":
                raise ModelError("%s: its folder is not in the snapshot" % path)
            node = self.node(entry.kind, self.on_flash(path), entry.data or b"", entry.target)
            if entry.kind == "file" and isinstance(entry.data, bytes):
                self.versions[node.ino].add(entry.data)
            parent.entries[name] = node

    def on_flash(self, path: str) -> bool:
        return self.storage.kind(path) == places.FLASH

    def node(self, kind: str, flash: bool, data: Data = b"", target: Optional[str] = None) -> Node:
        """A new node, linked nowhere yet."""
        node = Node(self.next_ino, kind, flash, data, target)
        self.next_ino += 1
        if kind == "file":
            self.versions[node.ino] = set()
        return node

    def exact(self, path: str) -> Optional[Node]:
        """The node at path, no link followed."""
        node: Optional[Node] = self.root
        for name in [p for p in path.split("/") if p]:
            if node is None or node.kind != "dir":
                return None
            node = node.entries.get(name)
        return node

    def walk(self, path: str, follow_last: bool, depth: int = 0) -> Optional[Walked]:
        """Where an absolute path leads; intermediate links are always
        followed. None when the path is in a place the model does not
        follow."""
        path = normal(path)
        if not self.storage.followed(path):
            return None
        if depth > _MAX_LINKS:
            raise ModelError("%s: too many levels of links" % path)
        parts = [p for p in path.split("/") if p]
        canon: list[str] = []
        node: Optional[Node] = self.root
        parent: Optional[Node] = None
        for i, name in enumerate(parts):
            if node is None or node.kind != "dir":
                folder = "/" + "/".join(canon)
                raise ModelError("%s: %s is not a folder in the model" % (path, folder))
            child = node.entries.get(name)
            last = i == len(parts) - 1
            if child is not None and child.kind == "link" and (follow_last or not last):
                base = "/" + "/".join(canon)
                target = child.target or ""
                target = target if target.startswith("/") else base + "/" + target
                return self.walk(target + "/" + "/".join(parts[i + 1:]), follow_last, depth + 1)
            canon.append(name)
            parent, node = node, child
        return Walked("/" + "/".join(canon), node, parent)

    def lookup(self, path: str) -> Optional[Node]:
        """The node at path, or None where the router has none."""
        try:
            walked = self.walk(path, True)
        except ModelError:
            return None
        return walked.node if walked is not None else None

    def flash_state(self) -> Tuple[Dict[str, PathEntry], Dict[int, Data]]:
        """The flash's paths and its files' contents, as they stand now."""
        paths: Dict[str, PathEntry] = {}
        contents: Dict[int, Data] = {}

        def visit(path: str, node: Node) -> None:
            if node.flash:
                if node.kind == "file":
                    paths[path] = ("file", node.ino)
                    contents[node.ino] = node.data
                elif node.kind == "link":
                    paths[path] = ("link", node.target)
                else:
                    paths[path] = ("dir",)
            for name, child in node.entries.items():
                visit(posixpath.join(path, name), child)

        visit("/", self.root)
        return paths, contents

    def snapshot(self) -> snap.Snapshot:
        """Every file of the tree, RAM and flash."""
        out = snap.Snapshot()

        def visit(path: str, node: Node) -> None:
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

    def path_of(self, node: Node) -> str:
        """A path at which node is linked now, for reports."""
        def find(path: str, here: Node) -> Optional[str]:
            if here is node:
                return path
            for name, child in here.entries.items():
                found = find(posixpath.join(path, name), child)
                if found:
                    return found
            return None
        return find("/", self.root) or "(unnamed file %d)" % node.ino

    # --- changes, each an event where it reaches the flash

    def create(self, parent: Node, path: str, kind: str, data: Data = b"",
               target: Optional[str] = None) -> Node:
        node = self.node(kind, self.on_flash(path), data, target)
        parent.entries[posixpath.basename(path)] = node
        if node.flash:
            if kind == "file":
                self.emit("create", path=path, ino=node.ino)
            elif kind == "dir":
                self.emit("mkdir", path=path)
            else:
                self.emit("symlink", path=path, target=target)
        return node

    def write(self, node: Node, offset: int, data: bytes) -> None:
        if isinstance(node.data, snap.Opaque):
            raise ModelError("a write into %s, held by its size only" % self.path_of(node))
        node.data = snap.written(node.data, offset, data)
        if node.flash:
            self.emit("write", path=self.path_of(node), ino=node.ino, offset=offset, data=data)

    def truncate(self, node: Node, size: int) -> None:
        node.data = snap.resized(node.data, size)
        if node.flash:
            self.emit("truncate", path=self.path_of(node), ino=node.ino, size=size)

    def remove(self, parent: Node, path: str, node: Node) -> None:
        """Removes what stands at path (a folder with all it holds)."""
        if node.kind == "dir":
            for name, child in list(node.entries.items()):
                self.remove(node, posixpath.join(path, name), child)
        del parent.entries[posixpath.basename(path)]
        if node.flash:
            self.emit("rmdir" if node.kind == "dir" else "unlink", path=path)

    def move(self, source: Walked, dest: Walked) -> None:
        """A rename: within RAM or within the flash the node takes the new
        name; between them it is what the router's mv makes of it, a copy
        (what stood there removed) and the source removed."""
        snode = source.node
        if snode is None:
            raise ModelError("%s moved, but the model has no such file" % source.path)
        if snode is dest.node:
            return
        if self.on_flash(source.path) == self.on_flash(dest.path):
            del source.folder().entries[posixpath.basename(source.path)]
            dest.folder().entries[posixpath.basename(dest.path)] = snode
            if snode.flash:
                self.emit("rename", path=source.path, dest=dest.path)
            return
        if dest.node is not None:
            self.remove(dest.folder(), dest.path, dest.node)
        self.copy(snode, dest.folder(), dest.path)
        self.remove(source.folder(), source.path, snode)

    def copy(self, node: Node, parent: Node, path: str) -> Node:
        """A copy of node at path, in the storage of path, as mv makes it."""
        copy = self.create(parent, path, node.kind, target=node.target)
        if node.kind == "file":
            if isinstance(node.data, snap.Opaque):
                raise ModelError("%s: a copy of a file held by its size only" % path)
            if node.data:
                self.write(copy, 0, node.data)
            self.versions[copy.ino] = {node.data}
        elif node.kind == "dir":
            for name, child in node.entries.items():
                self.copy(child, copy, posixpath.join(path, name))
        return copy

    def link(self, node: Node, dest: Walked) -> None:
        """A hard link to node at dest."""
        if node.flash != self.on_flash(dest.path):
            raise ModelError("a link between places of different storage")
        dest.folder().entries[posixpath.basename(dest.path)] = node
        if node.flash:
            self.emit("link", path=dest.path, ino=node.ino)
