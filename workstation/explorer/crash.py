"""The states a power cut can leave on the flash, under three models.

A cut falls at a position of the run's events: everything before it has
happened in RAM, and the flash holds

- model A (ordered prefix): every event before the cut, in order;
- model B (ordered metadata, lost data): every metadata event before the cut,
  in order, but of each file's data written since the last fsync of that
  file or the last sync, only a prefix of its writes: all, some, none, or
  the last of them cut short. That is how UBIFS behaves, and ext4 without
  its rename workaround;
- model C (unordered names, lost data): the data as in B, and the names
  (a create, a rename, an unlink, ...) of each folder changed since the
  last fsync of that folder or the last sync: any prefix of those changes,
  each folder on its own. That is all that POSIX promises: a rename or an
  unlink is durable only once its folder is fsynced or the flash synced. A
  move between two folders belongs to the folder it goes to.

In B and C the data prefixes of all files (and in C the folders' prefixes)
combine. Where their product at a cut
passes the cap, each file's prefixes are taken in turn with every other file
whole and with every other file's new data lost, and the cut is reported as
capped.
"""

from __future__ import annotations

import collections
import itertools
import posixpath
from dataclasses import dataclass
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Set, Tuple

from . import model as rp
from . import snapshot as snap
from .model import Data, Event, PathEntry, Run

Paths = Dict[str, PathEntry]
# A file's operation since its data was last durable: ("write", offset,
# data) or ("truncate", size).
Operation = Tuple[Any, ...]

A = "A"
B = "B"
C = "C"
MODELS = (A, B, C)
DEFAULT_CAP = 4096


@dataclass
class State:
    """One crash state: the flash as the router finds it at its next boot."""

    model: str
    cut: int  # events before the cut
    paths: Paths
    contents: Mapping[int, Data]  # of the files in paths

    def entry(self, path: str) -> Optional[PathEntry]:
        return self.paths.get(path)

    def data(self, path: str) -> Optional[Data]:
        """The bytes of the file at path, or None when no file stands there."""
        ino = self.ino(path)
        return self.contents[ino] if ino is not None else None

    def ino(self, path: str) -> Optional[int]:
        return file_ino(self.paths, path)


def file_ino(paths: Mapping[str, PathEntry], path: str) -> Optional[int]:
    """The ino of the file at path in paths, or None when no file stands
    there."""
    entry = paths.get(path)
    if entry is None or entry[0] != "file":
        return None
    ino: int = entry[1]
    return ino


class Exploration:
    """The crash states of one run under one model; iterating yields each
    state in order of its cut (a state is valid only until the next one),
    and counts the cut points and states, and the cuts where the cap held."""

    def __init__(self, run: Run, model: str, cap: int) -> None:
        if model not in MODELS:
            raise ValueError("model A, B or C, not %r" % model)
        self.run, self.model, self.cap = run, model, cap
        self.cut_points = self.states = 0
        self.cuts: List[int] = []  # the positions of the cut points, in order
        self.capped: List[Tuple[int, int, int]] = []  # (cut, combinations, explored)

    def __iter__(self) -> Iterator[State]:
        self.cut_points = self.states = 0
        self.cuts, self.capped = [], []
        return _generate(self.run, self.model, self.cap, self)


def _rename(paths: Paths, source: str, dest: str) -> None:
    moved = {p: v for p, v in paths.items() if p == source or p.startswith(source + "/")}
    for p in list(paths):
        if p == dest or p.startswith(dest + "/"):
            del paths[p]
    for p, v in moved.items():
        del paths[p]
        paths[dest + p[len(source):]] = v


def _apply_metadata(paths: Paths, event: Event) -> None:
    kind, path = event.kind, event.path or "/"
    if kind == "create" or kind == "link":
        paths[path] = ("file", event.ino)
    elif kind == "mkdir":
        paths[path] = ("dir",)
    elif kind == "symlink":
        paths[path] = ("link", event.target)
    elif kind in ("unlink", "rmdir"):
        paths.pop(path, None)
    elif kind == "rename":
        _rename(paths, path, event.dest or "/")


def _folder(event: Event) -> str:
    """The folder whose names the metadata event changes."""
    return posixpath.dirname((event.dest if event.kind == "rename" else event.path) or "/")


@dataclass
class NameChange:
    """A metadata event not yet durable in model C, at its position."""

    position: int
    event: Event
    tree: bool  # it makes, removes or moves a folder


class Flash:
    """The flash as the events reach it, one event at a time: every file's
    whole content (model A); for model B, what an fsync or sync made
    durable and the file operations since then; for model C, the names as
    the last sync and the folders' fsyncs made them durable, and each
    folder's changes since."""

    def __init__(self, run: Run) -> None:
        self.paths: Paths = dict(run.initial)
        self.whole: Dict[int, Data] = dict(run.contents)
        self.durable: Dict[int, Data] = dict(run.contents)
        self.pending: Dict[int, List[Operation]] = {}
        self.named: Paths = dict(run.initial)  # the durable names of model C
        self.renamed: Dict[str, List[NameChange]] = {}  # since the folder's fsync or the sync
        self.position = 0

    def apply(self, event: Event) -> None:
        kind = event.kind
        self.position += 1
        if event.ino is not None and event.ino not in self.whole:
            self.whole[event.ino] = self.durable[event.ino] = b""  # a new or unnamed file
        ino = event.ino if event.ino is not None else 0
        if kind in rp.METADATA:
            if kind != "truncate":
                entry = self.paths.get(event.path or "")
                tree = kind in ("mkdir", "rmdir") or (entry is not None and entry[0] == "dir")
                self.renamed.setdefault(_folder(event), []).append(
                    NameChange(self.position - 1, event, tree))
            _apply_metadata(self.paths, event)
            if kind == "truncate":
                self.whole[ino] = snap.resized(self.whole[ino], event.size)
                self._later(ino, ("truncate", event.size))
        elif kind == "fsync-folder":
            for change in self.renamed.pop(event.path or "", []):
                _apply_named(self.named, change.event)
        elif kind == "write":
            self.whole[ino] = snap.written(self.whole[ino], event.offset, event.data)
            self.pending.setdefault(ino, []).append(("write", event.offset, event.data))
        elif kind == "fsync":
            self.durable[ino] = self.whole[ino]
            self.pending.pop(ino, None)
        elif kind == "sync":
            self.durable.update((ino, self.whole[ino]) for ino in self.pending)
            self.pending.clear()
            if self.renamed:
                self.named = dict(self.paths)
                self.renamed.clear()

    def _later(self, ino: int, operation: Operation) -> None:
        if ino in self.pending:
            self.pending[ino].append(operation)
        else:
            self.durable[ino] = self.whole[ino]  # nothing in flight: in order

    def choices(self, ino: int) -> List[Data]:
        """Each content that a cut can leave of the file, from every write
        lost to every write kept, which comes last."""
        operations = self.pending[ino]
        writes = [op for op in operations if op[0] == "write"]
        out: List[Data] = []
        for kept in range(len(writes) + 1):
            out.append(self._content(ino, kept, False))
            if kept < len(writes) and len(writes[kept][2]) > 1:
                out.append(self._content(ino, kept, True))
        return out

    def _content(self, ino: int, kept: int, cut_short: bool) -> Data:
        """The file with its first kept writes since the last sync, and the
        next one cut to its first half when cut_short."""
        data, seen = self.durable[ino], 0
        for op in self.pending[ino]:
            if op[0] == "truncate":
                data = snap.resized(data, op[1])
                continue
            if seen < kept:
                data = snap.written(data, op[1], op[2])
            elif seen == kept and cut_short:
                data = snap.written(data, op[1], op[2][:len(op[2]) // 2])
            seen += 1
        return data


def _apply_named(paths: Paths, event: Event) -> None:
    """A metadata event on model C's names, which may lack what came before
    it in other folders: a rename of a name not there changes nothing."""
    if event.kind == "rename" and event.path not in paths:
        return
    _apply_metadata(paths, event)


def _without_orphans(paths: Paths) -> Paths:
    """The names whose folders stand: a name made in a folder whose own name
    did not reach the flash is not there either."""
    return {p: e for p, e in paths.items()
            if p == "/" or _folder_stands(paths, posixpath.dirname(p))}


def _folder_stands(paths: Paths, folder: str) -> bool:
    while folder != "/":
        entry = paths.get(folder)
        if entry is None or entry[0] != "dir":
            return False
        folder = posixpath.dirname(folder)
    return True


def _file_inos(paths: Paths) -> Set[int]:
    return {entry[1] for entry in paths.values() if entry[0] == "file"}


def states(run: Run, model: str, cap: int = DEFAULT_CAP) -> Exploration:
    """The Exploration of run (a replayed Run) under model A, B or C, with
    at most cap combinations of lost data (and in C of folders' changes)
    taken whole at one cut in B and C."""
    return Exploration(run, model, cap)


def _generate(run: Run, model: str, cap: int, exploration: Exploration) -> Iterator[State]:
    flash = Flash(run)
    events = run.events
    for cut in range(len(events) + 1):
        # In B and C a cut just before a write leaves nothing that the cut before
        # the next other event cannot leave too.
        if model == A or cut == len(events) or events[cut].kind != "write":
            exploration.cut_points += 1
            exploration.cuts.append(cut)
            if model == A:
                exploration.states += 1
                yield State(A, cut, flash.paths, flash.whole)
            elif model == B:
                yield from _b_states(flash, cut, cap, exploration)
            else:
                yield from _c_states(flash, cut, cap, exploration)
        if cut < len(events):
            flash.apply(events[cut])


def _picks(sizes: Sequence[int], cap: int, cut: int,
           exploration: Exploration) -> Iterator[Tuple[int, ...]]:
    """Each combination of one choice of each size, or, past the cap, each
    choice taken in turn with every other choice at its first or its last;
    without repeats. The cut is reported as capped once they are taken."""
    combinations = 1
    for size in sizes:
        combinations *= size
    picks: Iterable[Tuple[int, ...]]
    if combinations <= cap:
        picks = itertools.product(*[range(size) for size in sizes])
    else:
        picks = _one_at_a_time(sizes)
    explored = 0
    seen: Set[Tuple[int, ...]] = set()
    for pick in picks:
        if pick in seen:
            continue
        seen.add(pick)
        explored += 1
        yield pick
    exploration.states += explored
    if combinations > cap:
        exploration.capped.append((cut, combinations, explored))


def _contents(flash: Flash, inflight: Sequence[int], options: Sequence[Sequence[Data]],
              pick: Sequence[int]) -> Mapping[int, Data]:
    contents: collections.ChainMap[int, Data] = collections.ChainMap({}, flash.durable)
    for ino, choice, i in zip(inflight, options, pick):
        contents[ino] = choice[i]
    return contents


def _b_states(flash: Flash, cut: int, cap: int, exploration: Exploration) -> Iterator[State]:
    linked = _file_inos(flash.paths)
    inflight = sorted(ino for ino in flash.pending if ino in linked)
    options = [flash.choices(ino) for ino in inflight]
    for pick in _picks([len(choice) for choice in options], cap, cut, exploration):
        yield State(B, cut, flash.paths, _contents(flash, inflight, options, pick))


def _c_states(flash: Flash, cut: int, cap: int, exploration: Exploration) -> Iterator[State]:
    folders = sorted(flash.renamed)
    changes = [flash.renamed[folder] for folder in folders]
    linked = _file_inos(flash.paths) | _file_inos(flash.named) | {
        c.event.ino for queue in changes for c in queue
        if c.event.ino is not None and c.event.kind in ("create", "link")}
    inflight = sorted(ino for ino in flash.pending if ino in linked)
    options = [flash.choices(ino) for ino in inflight]
    sizes = [len(queue) + 1 for queue in changes] + [len(choice) for choice in options]
    for pick in _picks(sizes, cap, cut, exploration):
        kept = sorted((c for queue, n in zip(changes, pick) for c in queue[:n]),
                      key=lambda c: c.position)
        paths = dict(flash.named)
        for change in kept:
            _apply_named(paths, change.event)
        if any(c.tree for queue in changes for c in queue):
            paths = _without_orphans(paths)
        yield State(C, cut, paths, _contents(flash, inflight, options, pick[len(folders):]))


def _one_at_a_time(sizes: Sequence[int]) -> Iterator[Tuple[int, ...]]:
    whole = tuple(size - 1 for size in sizes)  # the last choice keeps every change
    none = tuple(0 for _ in sizes)
    for i, size in enumerate(sizes):
        for j in range(size):
            yield whole[:i] + (j,) + whole[i + 1:]
            yield none[:i] + (j,) + none[i + 1:]


def durable_flash(run: Run, position: int) -> Dict[str, snap.Entry]:
    """Path -> snapshot Entry of the flash after the first position events,
    every one of them complete (what model A holds there)."""
    flash = Flash(run)
    for event in run.events[:position]:
        flash.apply(event)
    return {path: as_entry(entry, flash.whole) for path, entry in flash.paths.items()}


def as_entry(entry: PathEntry, contents: Mapping[int, Data]) -> snap.Entry:
    """The snapshot Entry of a path's entry on the flash, a file's bytes
    from contents."""
    if entry[0] == "file":
        return snap.Entry("file", contents[entry[1]])
    return snap.Entry("link", target=entry[1]) if entry[0] == "link" else snap.Entry("dir")
