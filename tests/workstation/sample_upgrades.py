"""Simulated upgrades of the sample router, as a field engineer runs them
(demo/simulated-upgrade --no-build), with this machine's build.

sample_upgrades.py SOURCE_DIR

For each case, the outcome in the JSON report is the one expected, the
report is the schema's that ships with the rehearsal, and read back into
the report's dataclasses it prints the very text the run printed.
"""

import json
import os
import subprocess
import sys
import tempfile

import jsonschema

from workstation import report, serialised

# (options, the outcome's kind and text's start, the exit status in the
# report, the installer's exit status)
CASES = (
    ((), "upgraded", "UPGRADED: the installer succeeded", 0, 0),
    (("--installer-status", "3"), "failed", "FAILED: the installer did not succeed", 1, 3),
    (("--space", "none"), "refused", "REFUSED: less than 50 MiB free", 1, None),
    (("--origin", "none"), "refused", "REFUSED: the router does not run a firmware", 1, None),
)


def main() -> None:
    source = sys.argv[1]
    with open(report.SCHEMA_FILE, encoding="utf-8") as f:
        schema = json.load(f)
    failures = []
    with tempfile.TemporaryDirectory(prefix="vexo-sample-upgrades.", dir="/var/tmp") as work:
        for options, kind, text, status, installer_status in CASES:
            name = " ".join(options) or "(the defaults)"
            path = os.path.join(work, "report.json")
            done = subprocess.run([os.path.join(source, "demo", "simulated-upgrade"), "--no-build",
                                   "--json", path, *options], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL)
            if done.returncode != 0:
                failures.append(f"{name}: exit status {done.returncode}\n{done.stderr}")
                continue
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
            try:
                jsonschema.validate(document, schema, cls=jsonschema.Draft202012Validator)
            except jsonschema.ValidationError as error:
                failures.append(f"{name}: the JSON report is not the schema's: {error.message}")
                continue
            model = serialised.from_json(report.Document, document)
            rehearsal = model.rehearsals[0]
            got = rehearsal.outcome
            if (got.kind, got.exit_status, model.exit_status) != (kind, status, status) or \
                    not got.text.startswith(text):
                failures.append(f"{name}: outcome {got}, document's exit status "
                                f"{model.exit_status}")
            printed = done.stdout.split("\n", 1)[1]
            assert isinstance(rehearsal, report.Rehearsal)
            if rehearsal.installer.exit_status != installer_status:
                failures.append(f"{name}: the installer's exit status "
                                f"{rehearsal.installer.exit_status}, not {installer_status}")
            if report.text(rehearsal) != printed:
                failures.append(f"{name}: the report read back prints another text")
    if failures:
        print("FAIL: " + "\n".join(failures), file=sys.stderr)
        sys.exit(1)
    print(f"PASS: {len(CASES)} sample upgrades")


if __name__ == "__main__":
    main()
