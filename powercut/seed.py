"""Faults seeded into a replayed run, for proving that the explorer finds
them: each returns the run as it would have been with the fault, or None
when the run holds nothing to seed it into."""

from . import crash
from . import model as rp


def drop_syncs(run, start, end):
    """Syncs dropped: every sync of the whole flash from position start up
    to end."""
    events = [e for i, e in enumerate(run.events) if not (start <= i < end and e.kind == "sync")]
    return run.with_events(events) if len(events) < len(run.events) else None


def _replacements(run, path):
    """(position, ino) of each event that puts another file at path while
    one stands there: a rename onto it, or a link of another file to it."""
    here = run.initial.get(path)
    ino = here[1] if here and here[0] == "file" else None
    out = []
    for i, e in enumerate(run.events):
        if e.kind == "rename" and e.dest == path:
            moved = _ino_at(run, i, e.path)
            if ino is not None and moved is not None:
                out.append((i, moved, ino))
            ino = moved
        elif e.kind in ("create", "link") and e.path == path:
            ino = e.ino
        elif e.kind in ("unlink", "rmdir") and e.path == path:
            ino = None
        elif e.kind == "rename" and e.path == path:
            ino = None
    return out


def _ino_at(run, position, path):
    flash = crash.Flash(run)
    for e in run.events[:position]:
        flash.apply(e)
    entry = flash.paths.get(path)
    return entry[1] if entry and entry[0] == "file" else None


def rename_without_fsync(run, path):
    """A rename without fsync: the file that replaces path is never
    fsynced before it takes the name."""
    replaced = {moved for _, moved, _ in _replacements(run, path)}
    events = [e for e in run.events if not (e.kind == "fsync" and e.ino in replaced)]
    return run.with_events(events) if len(events) < len(run.events) else None


def truncating_rewrite(run, path):
    """A truncating rewrite: where a new file replaced path, the file there
    is emptied and written anew in its place, as an open with O_TRUNC does."""
    replacements = _replacements(run, path)
    if not replacements:
        return None
    events = list(run.events)
    for position, moved, kept in reversed(replacements):
        content = _content_at(run, position, moved)
        at = events[position]
        rewrite = [rp.Event("truncate", path=path, ino=kept, size=0, call=at.call, pid=at.pid,
                            command=at.command),
                   rp.Event("write", path=path, ino=kept, data=content, call=at.call, pid=at.pid,
                            command=at.command)]
        before = [e for e in events[:position] if e.ino != moved or e.kind == "mark"]
        after = [_renamed(e, moved, kept) for e in events[position + 1:]]
        events = before + rewrite + after
    return run.with_events(events)


def _renamed(event, moved, kept):
    if event.ino != moved:
        return event
    return rp.Event(event.kind, event.path, event.dest, kept, event.offset, event.data,
                    event.size, event.target, event.status, event.call, event.pid, event.command)


def _content_at(run, position, ino):
    flash = crash.Flash(run)
    for e in run.events[:position]:
        flash.apply(e)
    return flash.whole[ino]
