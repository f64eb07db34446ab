"""The crash-state explorer: what a power cut at any moment of a recorded run
leaves on the router's flash, and whether the router can live with it.

    explorer.Recording.prepare(root, mounts)         # before the run, from outside
    recording = explorer.Recording.load(kept_root)   # or record() and Snapshot
    run = explorer.replay(recording.trace, recording.before, recording.storage)
    problems = explorer.verify(run, recording.kept)  # the replay against the real end
    for model in explorer.MODELS:
        findings = explorer.check(explorer.states(run, model, cap), explorer.UPGRADE_RUN)
        print(findings.summary())
        for window in findings.windows():
            print(window.describe())

Recording.prepare() copies a router's root before a run, from outside the
router (the recorder of tests/powercut does it from inside); record(trace)
reads what workstation/explorer/strace-run wrote inside the simulated router; replay()
follows it on a model of the router's storage (RAM or flash by path);
states() enumerates the crash states of model A (ordered prefix), B
(ordered metadata, lost data) or C (unordered names, lost data); check()
holds every state to a set of checks: UPGRADE_RUN for an upgrade run,
INSTALLER for the windows in which a package's installer leaves a file it
wrote empty, torn or missing. seed holds the faults that the explorer must
find.

The modules, by role:

- trace: strace-run's output read as calls, in the order they took effect;
- snapshot, storage: a router's files at one moment; RAM or flash by path;
- model: what a replay makes, the run and its flash events;
- tree, processes, calls: the replay, on the router's files, of the run's
  processes and their descriptors, one system call at a time;
- crash: the states a cut leaves under models A, B and C;
- invariants, findings: what the router needs in each state, and the
  windows in which a run breaks it;
- seed: faults seeded into a run, which the explorer must find.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Iterable, List

from .calls import replay
from .crash import A, B, C, DEFAULT_CAP, MODELS, durable_flash, states
from .findings import check
from .invariants import INSTALLER, UPGRADE_RUN
from .model import ModelError, Run
from .snapshot import Snapshot
from .storage import FLASH, RAM, ROUTER, Storage
from .trace import Trace
from .trace import read as record

__all__ = ["A", "B", "C", "DEFAULT_CAP", "FLASH", "INSTALLER", "MODELS", "ModelError", "RAM",
           "ROUTER", "Recording", "Snapshot", "Storage", "UPGRADE_RUN", "check", "record",
           "replay", "states", "verify"]


def verify(run: Run, kept: Snapshot) -> List[str]:
    """Texts naming each difference between the replay's end and kept (a
    Snapshot of the root the run really left), and between the replay's own
    flash and model A at the end of the run; none when the replay is
    faithful."""
    followed = [p for p in kept if run.storage.followed(p)]
    out = run.final.differences(Snapshot({p: kept[p] for p in followed}))
    flash = Snapshot(durable_flash(run, len(run.events)))
    mine = Snapshot({p: e for p, e in run.final.items() if run.storage.kind(p) == FLASH})
    out += ["model A at the end: " + d for d in flash.differences(mine)]
    return out


@dataclass
class Recording:
    """What the recorder leaves in the kept root of a simulated router, in
    /sim/powercut: trace (strace-run's), before/ (the root the run found)
    and mounts (the paths of other filesystems, one a line)."""

    trace: Trace
    before: Snapshot
    kept: Snapshot
    storage: Storage

    PLACE = "sim/powercut"

    @classmethod
    def prepare(cls, root: str, mounts: Iterable[str], storage: Storage = ROUTER) -> None:
        """Lays out in the router's root, at the folder root, what the
        recorder leaves beside the trace, before a run starts there: mounts
        (the router paths where the root holds what is not its own, which
        the explorer leaves alone) and before/, a copy of the root as the
        run finds it, without the places the explorer leaves alone."""
        place = os.path.join(root, cls.PLACE)
        os.makedirs(place)
        mounts = list(mounts)
        with open(os.path.join(place, "mounts"), "w") as f:
            f.write("".join(path + "\n" for path in mounts))
        Snapshot.copy_tree(root, os.path.join(place, "before"),
                           storage.not_following(mounts).unfollowed)

    @classmethod
    def load(cls, root: str, storage: Storage = ROUTER) -> Recording:
        place = os.path.join(root, cls.PLACE)
        with open(os.path.join(place, "mounts")) as f:
            mounts = [line.rstrip("\n") for line in f if line.strip()]
        storage = storage.not_following(mounts)
        return cls(record(os.path.join(place, "trace")),
                   Snapshot.from_tree(os.path.join(place, "before")),
                   Snapshot.from_tree(root, skip=storage.unfollowed), storage)
