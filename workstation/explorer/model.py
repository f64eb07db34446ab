"""What a replay makes of a recorded run (explorer.calls replays it, on a
tree of the router's files, explorer.tree, and its processes,
explorer.processes): the flash's events, in the order the calls took
effect, and the run that holds them.

- metadata: create, mkdir, symlink, link, unlink, rmdir, rename, truncate;
- data: write (a file's bytes at an offset);
- durability: fsync (one file's data), fsync-folder (the names of one
  folder), sync (everything);
- mark: a moment the checks need (the installer's start and end).

Beside the events, the run keeps the lines it logged: each append to its
working log, with the position among the events at which it was made.

A move between RAM and flash is what the router's mv makes of it: a copy
(unlink of what stood there, create, write) and an unlink of the source.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Set, Tuple, Union

from . import snapshot as snap
from . import storage as places
from . import trace as tr

METADATA = frozenset({"create", "mkdir", "symlink", "link", "unlink", "rmdir", "rename",
                      "truncate"})
# The two installers a run can start, one for each working place.
ROUTER_INSTALLERS = ("/home/tmp/fs-validator", "/tmp/fs-validator")
# The working log, in RAM: what is appended to it is what the run logged.
ROUTER_LOGS = ("/tmp/upgrade_log",)

# A file's bytes, or its size alone when it is too large to hold.
Data = Union[bytes, snap.Opaque]
# A path's entry on the flash: ("file", ino), ("dir",) or ("link", target).
PathEntry = Tuple[Any, ...]


class ModelError(Exception):
    """The run did something the model cannot follow faithfully."""


@dataclass
class Event:
    kind: str
    path: Optional[str] = None
    dest: Optional[str] = None  # of a rename
    ino: Optional[int] = None
    offset: int = 0
    data: bytes = b""
    size: int = 0  # of a truncate
    target: Optional[str] = None  # of a symlink
    status: Optional[int] = None  # of the installer's end
    call: Union[tr.Call, tr.Exit, None] = None
    pid: int = 0
    command: str = ""

    def describe(self) -> str:
        what = {"symlink": "symlink %s -> %s" % (self.path, self.target),
                "rename": "rename %s to %s" % (self.path, self.dest),
                "truncate": "truncate %s to %d bytes" % (self.path, self.size),
                "write": "write %d bytes to %s" % (len(self.data), self.path),
                "fsync-folder": "fsync of the folder %s" % self.path,
                "sync": "sync", "mark": str(self.path)}.get(self.kind,
                                                             "%s %s" % (self.kind, self.path))
        return "%s (%s)" % (what, self.command) if self.command else what


@dataclass
class Logged:
    """A line (or lines) that the run logged: one append to its working log,
    made once the first position events had happened."""

    position: int
    pid: int
    data: bytes


@dataclass
class Run:
    """A run replayed: its flash events and what the checks need to know."""

    events: List[Event]
    initial: Dict[str, PathEntry]  # the flash at the start
    contents: Dict[int, Data]  # ino -> its content at the start (what reached the flash)
    versions: Dict[int, Set[Data]]  # ino -> contents a writer left complete (on close)
    final: snap.Snapshot  # every followed file at the end, RAM and flash
    installer_pids: Set[int] = field(default_factory=set)
    storage: places.Storage = places.ROUTER
    logged: List[Logged] = field(default_factory=list)  # in order

    def with_events(self, events: List[Event]) -> Run:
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
