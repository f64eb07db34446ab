"""python3 -m workstation.explorer KEPT_ROOT [--installer] [--cap N] [--json]

Explores a run recorded in a simulated router kept at KEPT_ROOT (the
recorder's /sim/powercut in it): replays it, checks the replay against the
kept root, and holds the crash states of models A, B and C to the upgrade run's
checks, or with --installer lists the windows in which the installer leaves
a file it wrote empty, torn or missing. Exit status 1 when the replay does
not match the kept root or a window is found.
"""

import argparse
import json
import sys

from workstation import explorer


def main() -> int:
    parser = argparse.ArgumentParser(prog="python3 -m workstation.explorer",
                                     description=__doc__.split("\n\n")[1])
    parser.add_argument("root")
    parser.add_argument("--installer", action="store_true",
                        help="check the installer's files instead of the upgrade run")
    parser.add_argument("--cap", type=int, default=explorer.DEFAULT_CAP,
                        help="combinations of lost data taken whole at one cut of model B")
    parser.add_argument("--json", action="store_true", help="write the findings as JSON")
    args = parser.parse_args()

    recording = explorer.Recording.load(args.root)
    run = explorer.replay(recording.trace, recording.before, recording.storage)
    problems = explorer.verify(run, recording.kept)
    checks = explorer.INSTALLER if args.installer else explorer.UPGRADE_RUN
    models = []
    for model in explorer.MODELS:
        findings = explorer.check(explorer.states(run, model, args.cap), checks)
        models.append((findings, findings.windows()))
    if args.json:
        json.dump({"replayMatchesKeptRoot": not problems, "differences": problems,
                   "models": [{"model": f.model, "cutPoints": f.exploration.cut_points,
                               "states": f.exploration.states,
                               "capped": [list(c) for c in f.exploration.capped],
                               "violatingStates": f.violating_states,
                               "windows": [w.to_dict() for w in windows]}
                              for f, windows in models]}, sys.stdout, indent=2)
        print()
    else:
        for problem in problems:
            print("replay differs: " + problem)
        for f, windows in models:
            print(f.summary())
            for window in windows:
                print("  " + window.describe())
    return 1 if problems or any(windows for _, windows in models) else 0


if __name__ == "__main__":
    sys.exit(main())
