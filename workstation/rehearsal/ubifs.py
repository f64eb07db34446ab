"""The installer's files under power cuts on the virtual router's UBIFS,
beside the explorer's models: the report's powerCuts.ubifs.

With --vm --power-cuts the virtual router's run is a cut campaign
(workstation/vm/cuts.py, simrouter --installer-steps): its recording
run numbers every step of the run on the flash, and the cuts fall over the
installer's steps, before the first and after each, the flash settled first
or not. Each cut's next boot, after UBIFS's recovery, is held to the
explorer's need on the installer's files (InstallerFiles in
workstation/explorer/invariants.py): each is as before the installer, a
version that a writer left whole, or as the installer left it; else empty,
torn, missing or changed. What each cut found is then set beside the
models' windows, file by file and kind.
"""

from dataclasses import dataclass
from typing import Optional

from workstation import tree
from workstation.report import (Agreement, Comparison, CutSeen, FileFound, FlashCut, FlashStep,
                                UbifsCuts, Window, WindowSeen)
from workstation.vm import cuts

DIGEST_PREFIX = "sha256:"


@dataclass(frozen=True)
class Seen:
    """What stands at a path, as far as the need tells versions apart: its
    kind (file, link or other), and a file's size and digest or a link's
    target."""

    kind: str
    size: int
    digest: str


def from_tree(entry: Optional[tree.Entry]) -> Optional[Seen]:
    if entry is None:
        return None
    if entry.kind == "file":
        return Seen("file", entry.size, entry.digest or "")
    return Seen(entry.kind, 0, entry.target or "")


def from_cut(entry: cuts.FileSeen) -> Optional[Seen]:
    if entry.kind == "missing":
        return None
    if entry.kind == "file":
        return Seen("file", entry.size, DIGEST_PREFIX + entry.digest)
    return Seen("directory" if entry.kind == "folder" else entry.kind, 0, entry.link)


def found(now: Optional[Seen], before: Optional[Seen], left: Optional[Seen],
          whole: set[str]) -> Optional[str]:
    """What is wrong with a file the installer wrote as a cut left it (now),
    beside the file before the installer and as the installer left it
    (None: no file); whole holds the digests of every version of a file that
    a writer left complete. None when nothing is."""
    if now in (before, left):
        return None
    if now is None:
        return "missing" if before is not None and left is not None else None
    if now.kind == "file":
        if now.size and now.digest in whole:
            return None
        return "empty" if not now.size else "torn"
    return "changed" if before is not None or left is not None else None


def compare(windows: list[Window], made: list[FlashCut]) -> list[Comparison]:
    """Each file and kind that a model's window or a cut on UBIFS found, by
    file and kind, with the windows and the cuts that found it."""
    keys = {(w.path, w.kind) for w in windows}
    keys |= {(f.path, f.kind) for c in made for f in c.found}
    out = []
    for path, kind in sorted(keys):
        seen = [WindowSeen(w.model, w.cut_points, w.command) for w in windows
                if (w.path, w.kind) == (path, kind)]
        at = [CutSeen(c.step, c.when, c.settle, c.command) for c in made
              if any((f.path, f.kind) == (path, kind) for f in c.found)]
        agreement: Agreement = "both" if seen and at else "model only" if seen else "UBIFS only"
        out.append(Comparison(path, kind, agreement, seen, at))
    return out


def findings(campaign: cuts.Campaign, record: cuts.Record, before: dict[str, tree.Entry],
             after: dict[str, tree.Entry], windows: list[Window], whole: set[str]) -> UbifsCuts:
    """The report's account of the campaign: the installer's steps in the
    recording run, each cut and what its next boot found wrong in the files
    the installer wrote there that are there before or after it, and the
    comparison with the models' windows. BEFORE and AFTER are the roots
    before the run and as the recording run left it."""
    installer = record.installer_pids()
    steps = [FlashStep(s.number, s.call, s.path or None, s.target, s.command)
             for s in record.steps if s.pid in installer]
    named = {name for s in record.steps if s.pid in installer and s.call in cuts.WRITING_CALLS
             for name in s.names()}
    files = sorted(p for p in named if p in before or p in after)
    made = []
    for result in campaign.cuts:
        seen = {entry.path: from_cut(entry) for entry in result.installed}
        wrong = []
        if result.reached:
            for path in files:
                kind = found(seen.get(path), from_tree(before.get(path)),
                             from_tree(after.get(path)), whole)
                if kind:
                    wrong.append(FileFound(path, kind))
        made.append(FlashCut(result.cut.step, result.cut.where, result.cut.settle,
                             result.step.command, result.reached, wrong))
    return UbifsCuts(ran=True, error=None, steps=steps, files=files, cuts=made,
                     comparison=compare(windows, made))
