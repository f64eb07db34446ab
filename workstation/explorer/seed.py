"""Faults seeded into a replayed run, for proving that the explorer finds
them: each returns the run as it would have been with the fault, or None
when the run holds nothing to seed it into."""

from __future__ import annotations

import dataclasses
import posixpath
from typing import List, Optional, Tuple

from . import crash
from . import model as rp
from .model import Run


def drop_syncs(run: Run, start: int, end: int) -> Optional[Run]:
    """Syncs dropped: every sync of the whole flash from position start up
    to end."""
    events = [e for i, e in enumerate(run.events) if not (start <= i < end and e.kind == "sync")]
    return run.with_events(events) if len(events) < len(run.events) else None


def _replacements(run: Run, path: str) -> List[Tuple[int, int, int, bytes]]:
    """(position, ino, ino replaced, its content then) of each event that
    puts another file at path while one stands there: a rename onto it."""
    flash = crash.Flash(run)
    out = []
    for i, e in enumerate(run.events):
        if e.kind == "rename" and e.dest == path:
            moved = crash.file_ino(flash.paths, e.path or "")
            here = crash.file_ino(flash.paths, path)
            if moved is not None and here is not None:
                content = flash.whole[moved]
                if isinstance(content, bytes):
                    out.append((i, moved, here, content))
        flash.apply(e)
    return out


def rename_without_fsync(run: Run, path: str) -> Optional[Run]:
    """A rename without fsync: the file that replaces path is never
    fsynced before it takes the name."""
    replaced = {moved for _, moved, _, _ in _replacements(run, path)}
    events = [e for e in run.events if not (e.kind == "fsync" and e.ino in replaced)]
    return run.with_events(events) if len(events) < len(run.events) else None


def truncating_rewrite(run: Run, path: str) -> Optional[Run]:
    """A truncating rewrite: where a new file replaced path, the file there
    is emptied and written anew in its place, as an open with O_TRUNC does."""
    replacements = _replacements(run, path)
    if not replacements:
        return None
    events = list(run.events)
    for position, moved, kept, content in reversed(replacements):
        at = events[position]
        rewrite = [rp.Event("truncate", path=path, ino=kept, size=0, call=at.call, pid=at.pid,
                            command=at.command),
                   rp.Event("write", path=path, ino=kept, data=content, call=at.call, pid=at.pid,
                            command=at.command)]
        before = [e for e in events[:position] if e.ino != moved or e.kind == "mark"]
        after = [dataclasses.replace(e, ino=kept) if e.ino == moved else e
                 for e in events[position + 1:]]
        events = before + rewrite + after
    return run.with_events(events)



def folder_not_fsynced(run: Run, path: str) -> Optional[Run]:
    """A rename without its folder's fsync: where a new file replaced path,
    the fsync of path's folder that came next is dropped."""
    folder = posixpath.dirname(path)
    dropped = set()
    waiting = False
    for i, e in enumerate(run.events):
        if e.kind == "rename" and e.dest == path:
            waiting = True
        elif waiting and e.kind == "fsync-folder" and e.path == folder:
            dropped.add(i)
            waiting = False
    events = [e for i, e in enumerate(run.events) if i not in dropped]
    return run.with_events(events) if dropped else None


def removed_early(run: Run, path: str, line: bytes) -> Optional[Run]:
    """A removal made too early: the unlink of path moved to just after line
    is logged, before anything the run did after logging it."""
    logged = next((entry.position for entry in run.logged if line in entry.data), None)
    at = next((i for i, e in enumerate(run.events) if e.kind == "unlink" and e.path == path),
              None)
    if logged is None or at is None or at <= logged:
        return None
    events = list(run.events)
    unlink = events.pop(at)
    events.insert(logged, unlink)
    return run.with_events(events)
