"""The crash-state explorer over real upgrade runs, from this machine.

    upgrade_runs.py record RUN DIR --simrouter S --recorder R [--bind-ro P]...
    upgrade_runs.py explore RUN DIR
    upgrade_runs.py seeded DIR
    upgrade_runs.py variant FAULT DIR

record runs the recorder's case RUN (tests/powercut/RecordRun.cpp) in a
simulated router kept at DIR: the real upgrader under strace. explore
replays it, checks the replay against the root the run left, and holds
every crash state of models A and B to what the router needs at its next
boot; it prints the states explored and every window of violations, and
fails unless the findings are those expected of the run. seeded proves the
explorer's strength: each fault seeded into a recorded run must be found.
variant holds the run of the upgrader's variant with that fault built in,
recorded at DIR/FAULT, to it: the explorer must find in it what it finds in
the record of Installed (DIR/Installed) with the fault seeded into it.
"""

import argparse
import os
import shutil
import subprocess
import sys

from workstation import explorer
from workstation.explorer import seed

# Options of each run's simulated router beyond the common ones: a root too
# small for the cleanup to free the upgrade's space, the sync tool that the
# firmware installer uses, the tool with which an installer fills the flash.
ROUTER_OPTIONS = {"TooLittleSpace": ["--size", "40M"],
                  "InstallerWritesFirmware": ["--bind-ro", "/usr/bin/sync"],
                  "FullFlash": ["--bind-ro", "/usr/bin/fallocate"]}
COMMON_OPTIONS = ["--ext4-home", "16M", "--bind-ro", "/usr/bin/strace"]
RECORDER_CASE = "Runs/RecordRun.UnderStrace/"
CAP = explorer.DEFAULT_CAP

LOG = explorer.invariants.LASTING_LOG
LOG_CHECK = explorer.invariants.LastingLog.name
DURABLE_CHECK = explorer.invariants.InstallerFilesDurable.name
COUNTER = explorer.invariants.SECURITY_COUNTER
COUNTER_CHECK = explorer.invariants.SecurityCounter.name
SYNCED_CHECK = explorer.invariants.LogUpToTheLastSync.name
MARKER = explorer.invariants.START_MARKER
MARKER_CHECK = explorer.invariants.StartMarker.name
SUCCESS = explorer.invariants.SUCCESS_LINE

# The windows, as (model, check, kind, path), in which an installer leaves a
# file it wrote empty or torn: the sample installers write only the
# simulator's record; the firmware installer rewrites four files in place,
# each exposed until the upgrader's sync after it.
FIRMWARE = ("/etc/vexo_version", "/sbin/vexo_monitor", "/usr/bin/zadu",
            "/usr/share/vexo/filesystem.db")
INSTALLER_CHECK = explorer.invariants.InstallerFiles.name
# The firmware installer's file that it replaces durably.
RELEASE = "/etc/vexo_release"
# The filling installer's filler is empty from its creation until it is
# allocated.
INSTALLER_EXPECTED = {
    "InstallerWritesFirmware": {
        (model, INSTALLER_CHECK, kind, path) for path in FIRMWARE
        for model, kind in (("A", "empty"), ("B", "empty"), ("B", "torn"), ("C", "empty"),
                            ("C", "torn"))},
    "FullFlash": {(model, INSTALLER_CHECK, "empty", "/var/filler") for model in explorer.MODELS},
}


# The faults of the upgrader's variants (upgrader/utils/SeededFault.h), each
# as seeded into Installed's record and the check that must find it.
VARIANTS = {
    "LogUnsynced": ("the log's returns renamed into place without fsync",
                    lambda run: seed.rename_without_fsync(run, LOG), LOG_CHECK),
    "LogInPlace": ("the log's returns truncating rewrites",
                   lambda run: seed.truncating_rewrite(run, LOG), LOG_CHECK),
    "FolderUnsynced": ("the log's folder not fsynced after its new copy's rename",
                       lambda run: seed.folder_not_fsynced(run, LOG), SYNCED_CHECK),
    "MarkerEarly": ("the start marker removed before the success line is on the flash",
                    lambda run: seed.removed_early(run, MARKER, SUCCESS), MARKER_CHECK),
}


def record(args):
    if os.path.exists(args.dir):
        shutil.rmtree(args.dir)
    os.makedirs(args.dir)
    command = [args.simrouter, "--keep", args.dir] + COMMON_OPTIONS
    for path in args.bind_ro:
        command += ["--bind-ro", path]
    command += ROUTER_OPTIONS.get(args.run, [])
    command += ["--", args.recorder, "--gtest_filter=" + RECORDER_CASE + args.run]
    print(" ".join(command), flush=True)
    return subprocess.run(command).returncode


def findings_of(run, checks=explorer.UPGRADE_RUN):
    return [explorer.check(explorer.states(run, model, CAP), checks)
            for model in explorer.MODELS]


def as_expected(what, findings, expected):
    """Prints the findings' counts and windows; True when they are the
    expected ones."""
    print(what + ":")
    for f in findings:
        print("  " + f.summary())
        for window in f.windows():
            print("    " + window.describe())
    got = found(findings)
    if got != expected:
        print("FAILED: violations not as expected")
        for item in sorted(got - expected):
            print("  found, not expected: %s" % (item,))
        for item in sorted(expected - got):
            print("  expected, not found: %s" % (item,))
        return False
    print("  as expected: %s" % ("none" if not got else "%d known" % len(got)))
    return True


def found(findings):
    return {(f.model,) + key for f in findings for key in f.by_key}


def replayed(name, folder):
    """The run recorded in folder, replayed; None when the replay does not
    end with the root that the run left."""
    recording = explorer.Recording.load(folder)
    run = explorer.replay(recording.trace, recording.before, recording.storage)
    calls = sum(1 for e in recording.trace.events if isinstance(e, explorer.trace.Call))
    print("%s: %d calls recorded, %d flash events" % (name, calls, len(run.events)))
    problems = explorer.verify(run, recording.kept)
    if problems:
        print("FAILED: the replay does not end as the run did:")
        for problem in problems:
            print("  " + problem)
        return None
    print("the replay ends with the root that the run left")
    return run


def explore(args):
    run = replayed(args.run, args.dir)
    if run is None:
        return 1
    # Every run holds each of the upgrade run's needs at every cut.
    upgrade = as_expected("the upgrade run", findings_of(run), set())
    installer = as_expected("the installer's files", findings_of(run, explorer.INSTALLER),
                            INSTALLER_EXPECTED.get(args.run, set()))
    return 0 if upgrade and installer else 1


def seeded(args):
    """Each fault seeded into a recorded run must show a violation that the
    run without it does not have."""
    runs = {name: replayed(name, os.path.join(args.dir, name))
            for name in ("Installed", "InstallerWritesFirmware", "CounterRaised")}
    if None in runs.values():
        return 1
    firmware = runs["InstallerWritesFirmware"]
    installed = next(i for i, e in enumerate(firmware.events) if e.path == "installer-end")
    success = explorer.invariants.success_on_flash(firmware)
    assert success is not None
    upgrade, installer = explorer.UPGRADE_RUN, explorer.INSTALLER
    counter = runs["CounterRaised"]
    # From the first write of the counter's new file to its rename.
    counter_written = (
        next(i for i, e in enumerate(counter.events)
             if e.kind == "write" and e.path == os.path.dirname(COUNTER) + "/.security_counter.new"),
        next(i for i, e in enumerate(counter.events) if e.kind == "rename" and e.dest == COUNTER))
    renamed_counter = seed.rename_without_fsync(counter, COUNTER)
    assert renamed_counter is not None
    faults = [
        ("the upgrader's syncs between the installer and the success line dropped",
         "InstallerWritesFirmware", seed.drop_syncs(firmware, installed, success), upgrade,
         DURABLE_CHECK),
        ("the installer's release file renamed into place without fsync",
         "InstallerWritesFirmware", seed.rename_without_fsync(firmware, RELEASE), installer,
         INSTALLER_CHECK),
        ("the installer's release file rewritten in place", "InstallerWritesFirmware",
         seed.truncating_rewrite(firmware, RELEASE), installer, INSTALLER_CHECK),
    ] + [
        (fault, "Installed", seeded_into(runs["Installed"]), upgrade, check)
        for fault, seeded_into, check in VARIANTS.values()
    ] + [
        # The new counter is written before the installer, and the run's syncs
        # after it would make it durable all the same: they go with its fsync.
        ("the security counter renamed into place without fsync", "CounterRaised",
         seed.drop_syncs(renamed_counter, *counter_written),
         upgrade, COUNTER_CHECK),
        ("the security counter rewritten in place", "CounterRaised",
         seed.truncating_rewrite(runs["CounterRaised"], COUNTER), upgrade, COUNTER_CHECK),
    ]
    failed = 0
    for fault, name, run, checks, check in faults:
        if run is None:
            print("FAILED: %s: %s holds nothing to seed it into" % (fault, name))
            failed += 1
            continue
        new = found(findings_of(run, checks)) - found(findings_of(runs[name], checks))
        caught = [item for item in new if item[1] == check]
        print("%s, in %s: %s" % (fault, name, ", ".join(
            "%s %s (%s, %s)" % (i[3], i[2], i[1], i[0]) for i in sorted(new)) or "NOT FOUND"))
        failed += not caught
    return 1 if failed else 0


def variant(args):
    """The explorer finds in the variant's run the violations that it finds
    in Installed's with the same fault seeded into it, and none besides."""
    fault, seeded_into, check = VARIANTS[args.fault]
    built = replayed(args.fault, os.path.join(args.dir, args.fault))
    installed = replayed("Installed", os.path.join(args.dir, "Installed"))
    if built is None or installed is None:
        return 1
    edited = seeded_into(installed)
    assert edited is not None
    expected = found(findings_of(edited))
    if not any(item[1] == check for item in expected):
        print("FAILED: %s seeded into Installed shows no violation of %s" % (fault, check))
        return 1
    return 0 if as_expected(fault + ", built in", findings_of(built), expected) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("record")
    p.add_argument("run")
    p.add_argument("dir")
    p.add_argument("--simrouter", required=True)
    p.add_argument("--recorder", required=True)
    p.add_argument("--bind-ro", action="append", default=[])
    p.set_defaults(action=record)
    p = commands.add_parser("explore")
    p.add_argument("run")
    p.add_argument("dir")
    p.set_defaults(action=explore)
    p = commands.add_parser("seeded")
    p.add_argument("dir")
    p.set_defaults(action=seeded)
    p = commands.add_parser("variant")
    p.add_argument("fault", choices=sorted(VARIANTS))
    p.add_argument("dir")
    p.set_defaults(action=variant)
    args = parser.parse_args()
    return args.action(args)


if __name__ == "__main__":
    sys.exit(main())
