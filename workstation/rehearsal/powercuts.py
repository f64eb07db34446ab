"""The installer under power cuts: the crash-state explorer
(workstation/explorer/) over a rehearsal recorded with --power-cuts, as the
report's powerCuts part.

The run is replayed from its trace into a model of the router's storage and
checked against the root it left; then every state that a power cut can
leave on the flash, under the three models, is held to the installer's needs:
each file it wrote that lasts is as before the installer, as a writer left
it, or as the installer left it; never empty, torn or missing.
"""

import hashlib
import os

from workstation import explorer
from workstation.explorer.invariants import installer_files
from workstation.explorer.trace import TraceError
from workstation import serialised
from workstation.report import Capped, ModelExploration, PowerCuts, Window

# What the strace in the router runs, copied into it (simrouter --strace).
STRACE_RUN = os.path.join(os.path.dirname(os.path.realpath(explorer.__file__)), "strace-run")
MODELS = {explorer.A: "everything before the cut reached the flash, in order",
          explorer.B: "names in order, but a file's data since its last sync may be lost or cut "
                      "short, as on UBIFS",
          explorer.C: "as B, and a folder's names changed since its fsync or the last sync may "
                      "be lost too, each folder on its own: all that POSIX promises"}


def prepare(root: str, bound: list[str]) -> str:
    """Before the run: the copy of the root that the explorer replays from,
    the places it leaves alone (bound: where the root holds this machine's
    files), and strace-run; returns the command that runs COMMAND recorded."""
    explorer.Recording.prepare(root, bound)
    place = os.path.join(root, explorer.Recording.PLACE)
    with open(STRACE_RUN, encoding="utf-8") as f, \
            open(os.path.join(place, "strace-run"), "w", encoding="utf-8") as out:
        out.write(f.read())
    at = "/" + explorer.Recording.PLACE
    return f"STRACE=/sim/host/strace exec /bin/sh {at}/strace-run {at}/trace"


def explore(root: str) -> tuple[PowerCuts, set[str]]:
    """The powerCuts part of the report of the run kept at root, and the
    digests ("sha256:" and the hexadecimal) of every version of a file that
    a writer of the run left complete."""
    try:
        recording = explorer.Recording.load(root)
        run = explorer.replay(recording.trace, recording.before, recording.storage)
    except (OSError, TraceError, explorer.ModelError) as error:
        return PowerCuts(explored=False, error=f"the explorer could not follow the recorded run: "
                         f"{error}", installer=None, files=[], replay_matches_kept_root=None,
                         differences=[], models=[], windows=[]), set()
    whole = {"sha256:" + hashlib.sha256(data).hexdigest()
             for versions in run.versions.values() for data in versions if isinstance(data, bytes)}
    differences = explorer.verify(run, recording.kept)
    start = [e for e in run.events if e.kind == "mark" and e.path == "installer-start"]
    position = {id(e): i for i, e in enumerate(run.events)}
    models = []
    opened = []
    for model in explorer.MODELS:
        findings = explorer.check(explorer.states(run, model), explorer.INSTALLER)
        e = findings.exploration
        models.append(ModelExploration(
            model=model, means=MODELS[model], cut_points=e.cut_points, states=e.states,
            violating_states=findings.violating_states,
            capped=[Capped(cut, n, taken) for cut, n, taken in e.capped]))
        for window in findings.windows():
            entry = window.to_dict()
            entry["command"] = entry["from"]["command"] if entry["from"] else None
            at = position[id(window.opened_by)] if window.opened_by else -1
            opened.append(((window.path, model, at), serialised.from_json(Window, entry)))
    # By file and model, each in the order of the run.
    return PowerCuts(explored=True, error=None, installer=start[0].command if start else None,
                     files=installer_files(run), replay_matches_kept_root=not differences,
                     differences=differences, models=models,
                     windows=[w for _, w in sorted(opened, key=lambda o: o[0])]), whole
