"""The cut campaign's needs checker (workstation/vm/cuts.py) on this
machine, without a virtual router: a hand-made step record of a keyed
router's successful upgrade, and roots laid out as a cut could leave them,
a table of cases. Each need must report its violation, and a root that
holds every need must report none.

needs.py SOURCE_DIR
"""

import os
import shutil
import sys
import tarfile
import tempfile
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Set

sys.path.insert(0, sys.argv[1])
from workstation.vm import cuts  # noqa: E402

STAMP = "2027013 21:00:00 - "
EARLIER = "2026111 09:00:00 - Successful firmware upgrade\n\n"
# This run's messages, in order; the cleanup's report holds a line end, and
# the success message ends in one.
MESSAGES = ["Upg: V0.1.0: Beginning upgrade", "FreeSpace: 160000000\nRequired: 157286400",
            "Successful firmware upgrade\n", "Security counter stored: 7"]
MONITOR = "/sbin/vexo_monitor"
VERSION = "/etc/vexo_version"
COUNTER, ETC_COUNTER = cuts.COUNTERS
NEW_LOG = "/var/log/.upgrade_log.new"


def log(count: int) -> str:
    """The lasting log with this run's first COUNT messages."""
    return EARLIER + "".join(STAMP + m + "\n" for m in MESSAGES[:count])


# The record: (process, call, names, messages logged by then). PID 10 is
# the upgrader, 11 the installer's shell.
COPY_LOG = [(10, "open", [NEW_LOG]), (10, "write", [NEW_LOG]), (10, "fsync", [NEW_LOG]),
            (10, "rename", [NEW_LOG, cuts.LASTING_LOG]), (10, "fsync", [cuts.LOG_FOLDER])]
STEPS = ([(10, "open", [cuts.START_MARKER], 1), (10, "sync", ["/"], 1)]       # 1-2
         + [(*s, 1) for s in COPY_LOG]                                        # 3-7
         + [(10, "rename", [MONITOR, MONITOR + ".disabled"], 1),              # 8
            (11, "open", [VERSION], 2), (11, "write", [VERSION], 2),          # 9-10
            (10, "sync", ["/"], 3)]                                           # 11
         + [(*s, 3) for s in COPY_LOG]                                        # 12-16
         + [(10, "rename", [os.path.dirname(COUNTER) + "/.security_counter.new", COUNTER], 4),
            (10, "fsync", [os.path.dirname(COUNTER)], 4),                     # 17-18
            (10, "rename", ["/etc/.upgrade_security_counter.new", ETC_COUNTER], 4),
            (10, "fsync", ["/etc"], 4),                                       # 19-20
            (10, "unlink", [cuts.START_MARKER], 4),                           # 21
            (10, "rename", [MONITOR + ".disabled", MONITOR], 4)]              # 22
         + [(*s, 4) for s in COPY_LOG]                                        # 23-27
         + [(10, "sync", ["/"], 4)])                                          # 28
STARTS = ["start 0 10 1 /usr/bin/upgrader /sim/watchdog-feeder /usr/bin/led-flasher",
          "start 8 11 10 sh -c /home/tmp/fs-validator%20/home/tmp/filesystem.db"]


def record_text() -> str:
    lines = list(STARTS)
    for number, (pid, call, names, logged) in enumerate(STEPS, 1):
        command = "upgrader" if pid == 10 else "fs-validator"
        lines.append(f"step {number} {pid} {1 if pid == 10 else 10} {command} {call} "
                     f"{len(log(logged))} 0 {' '.join(names)}")
    return "\n".join(lines) + "\n"


Root = Dict[str, Optional[str]]  # path: text, None for none
BEFORE: Root = {cuts.LASTING_LOG: EARLIER, MONITOR: "monitor 1\n", VERSION: "release 1\n",
                COUNTER: "5\n", ETC_COUNTER: "5\n"}
AFTER: Root = {cuts.LASTING_LOG: log(4), MONITOR: "monitor 1\n", VERSION: "release 2\n",
               COUNTER: "7\n", ETC_COUNTER: "7\n"}
# As the flash holds it after step 7 (the first sync point), after step 16
# (the success line on the flash) and after step 18 (one counter stored).
SYNCED: Root = dict(BEFORE, **{cuts.LASTING_LOG: log(1), cuts.START_MARKER: ""})
SET_ASIDE: Root = dict(SYNCED, **{MONITOR: None, MONITOR + ".disabled": "monitor 1\n"})
SUCCEEDED: Root = dict(SET_ASIDE, **{cuts.LASTING_LOG: log(3), VERSION: "release 2\n"})
ONE_COUNTER: Root = dict(SUCCEEDED, **{COUNTER: "7\n"})


@dataclass
class Case:
    name: str
    cut: Optional[cuts.Cut]  # None: the recording run's root, at the reset
    root: Root
    changes: Root = field(default_factory=dict)
    needs: Set[str] = field(default_factory=set)  # those that must fail


def after(step: int) -> cuts.Cut:
    return cuts.Cut(step, "after", False)


CASES = [
    Case("the run's end holds every need", None, AFTER),
    Case("a cut before the first set-aside, the old log", cuts.Cut(3, "before", True), BEFORE),
    Case("a cut after the first sync point", after(7), SYNCED),
    Case("a cut in the installer, its file torn", after(9), SET_ASIDE, {VERSION: "rel"}),
    Case("a cut after the success line", after(16), SUCCEEDED),
    Case("one counter stored, the other old", after(18), ONE_COUNTER),
    Case("the log missing", after(7), SYNCED, {cuts.LASTING_LOG: None}, {"log"}),
    Case("the log empty", after(7), SYNCED, {cuts.LASTING_LOG: ""}, {"log"}),
    Case("the log's last line torn", after(16), SUCCEEDED,
         {cuts.LASTING_LOG: log(3)[:-6]}, {"log"}),
    Case("the log's data lost, its size kept", after(7), SYNCED,
         {cuts.LASTING_LOG: EARLIER + "\0" * 40 + "\n"}, {"log"}),
    Case("the log's folder a link, never followed", after(7), SYNCED,
         {cuts.LASTING_LOG: None, "/var/log.real/upgrade_log": log(1)}, {"log"}),
    Case("the earlier runs' lines lost", after(7), SYNCED,
         {cuts.LASTING_LOG: log(1)[len(EARLIER):]}, {"log"}),
    Case("the cleanup's report torn after its line end", after(16), SUCCEEDED,
         {cuts.LASTING_LOG: log(2)[:-10]}, {"log"}),
    Case("lines the recording run never logged", after(7), SYNCED,
         {cuts.LASTING_LOG: EARLIER + STAMP + "Unable to locate upgrade file\n"}, {"log"}),
    Case("lines logged before a sync point lost", after(16), SUCCEEDED,
         {cuts.LASTING_LOG: log(1), VERSION: "rel"}, {"log-sync"}),
    Case("the run's last lines lost at the reset", None, AFTER,
         {cuts.LASTING_LOG: log(3)}, {"log-sync", "log-whole"}),
    Case("the marker gone before the success line", after(11), SET_ASIDE,
         {cuts.START_MARKER: None}, {"marker"}),
    Case("a program at neither name", after(8), SET_ASIDE,
         {MONITOR + ".disabled": None}, {"programs"}),
    Case("a program torn", after(8), SET_ASIDE, {MONITOR + ".disabled": "moni"}, {"programs"}),
    Case("an installed file torn with the success line", after(16), SUCCEEDED,
         {VERSION: "release"}, {"installed"}),
    Case("a counter torn", after(18), ONE_COUNTER, {COUNTER: ""}, {"counter"}),
    Case("the new counter without the success line", after(11), SET_ASIDE,
         {ETC_COUNTER: "7\n"}, {"counter"}),
]


def lay_out(folder: str, root: Root) -> None:
    for path, text in root.items():
        if text is None:
            continue
        os.makedirs(folder + os.path.dirname(path), exist_ok=True)
        with open(folder + path, "w", encoding="utf-8") as f:
            f.write(text)
    if os.path.isdir(folder + "/var/log.real"):
        shutil.rmtree(folder + "/var/log", ignore_errors=True)
        os.symlink("log.real", folder + "/var/log")


def main() -> None:
    work = tempfile.mkdtemp(prefix="vexo-needs-test.")
    failures: List[str] = []
    try:
        record = cuts.Record.parse(record_text())
        for name, root in (("before", BEFORE), ("after", AFTER)):
            lay_out(os.path.join(work, name), root)
        needs = cuts.Needs(record, os.path.join(work, "before"), os.path.join(work, "after"))
        for number, case in enumerate(CASES):
            folder = os.path.join(work, f"case-{number}")
            lay_out(folder, dict(case.root, **case.changes))
            # As the campaign reads a cut's root: from the dump boot's tar.
            archive = folder + ".tar"
            with tarfile.open(archive, "w") as tar:
                tar.add(folder, arcname=".")
            for how, root in (("folder", folder),
                              ("tar", cuts.dumped_entries(archive, needs.paths()))):
                violations = needs.check(root, case.cut)
                found = {v.need for v in violations}
                print(f"{case.name} ({how}): {sorted(found) or 'none'}")
                if found != case.needs:
                    failures.append(f"{case.name} ({how}): {sorted(found)}, not "
                                    f"{sorted(case.needs)}: "
                                    + "; ".join(f"{v.need}: {v.problem}" for v in violations))
                if any(v.cut != case.cut for v in violations):
                    failures.append(f"{case.name}: a violation names another cut")
            shutil.rmtree(folder)
            os.unlink(archive)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"PASS ({len(CASES)} cases)")


if __name__ == "__main__":
    main()
