"""The virtual router (simrouter --vm) seen from this machine, on field
routers' roots laid out by setup/field-router-image from the Debian packages
cached in DEBS.

vrouter.py CASE SIMROUTER SOURCE_DIR DEBS_DIR [UPGRADER LED_FLASHER UPGRADE_PACK [JOBS]]

The upgrade's cases take the router's upgrader and LED flasher of this build
and this machine's package tool; the cut campaigns (cuts-ENDING) also the
number of virtual routers they run at once. The seeded faults' campaigns
(fault-NAME) take the upgrader's variant with that fault as UPGRADER.
"""

import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

CASE, SIMROUTER, SOURCE, DEBS = sys.argv[1:5]
PROGRAMS = sys.argv[5:8]
JOBS = sys.argv[8] if len(sys.argv) > 8 else "4"
sys.path.insert(0, SOURCE)
from workstation import serialised  # noqa: E402
from workstation.rehearsal import elf  # noqa: E402
from workstation.vm import cuts  # noqa: E402
# What a command in the router shows of it: the kernel, the root's
# filesystem, the tmpfs folders, and the flash's compression really changed.
ROUTER_VIEW = """
set -e
uname -m -r
grep -E ' (/|/tmp|/tmp/ramdisk) ' /proc/mounts
mount -o remount,compr=none /
grep ' / ' /proc/mounts
printf 'kept on the flash\\n' > /etc/written-in-the-router
printf 'in RAM\\n' > /tmp/written-in-the-router
exit 3
"""
SECONDS_FOR_A_RUN = 120
# An upgrade under full emulation, its installer filling the flash: a few
# minutes at most.
SECONDS_FOR_AN_UPGRADE = 280
HOST_ARM_LIBRARIES = "/usr/lib/arm-linux-gnueabihf"
IMAGE_LIBRARIES = "/lib/arm-linux-gnueabihf"
# Fills the flash with bytes no compression shrinks, then succeeds.
FILLING_INSTALLER = """#!/bin/sh
cat /dev/urandom > /filler 2> /dev/null
df / > /tmp/df-after-the-installer
exit 0
"""
UPLOAD = "/tmp/ramdisk/ud1700000000"


class Failure(Exception):
    pass


def field_router(work: str, name: str, *options: str) -> str:
    image = os.path.join(work, name)
    subprocess.run([sys.executable, "-B", os.path.join(SOURCE, "setup", "field-router-image"),
                    "--debs", DEBS, *options, image], check=True, stdout=subprocess.DEVNULL)
    return image


def read(path: str) -> str:
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def case_runs_a_command(work: str) -> None:
    """The router's root boots on UBIFS on the flash of an ARM machine with
    Debian's armmp kernel; the command's status comes back, a file it wrote on
    the flash is in the root as the next boot reads it, its /tmp was RAM, and
    the remount, journaled, changed the flash's compression for real."""
    image = field_router(work, "image")
    keep = os.path.join(work, "keep")
    run = subprocess.run([SIMROUTER, "--vm", "--image", image, "--keep", keep, "--",
                          "/bin/sh", "-c", ROUTER_VIEW], capture_output=True, text=True,
                         timeout=SECONDS_FOR_A_RUN)
    if run.returncode != 3:
        raise Failure(f"exit status {run.returncode}, not the command's 3:\n{run.stdout}{run.stderr}")
    lines = run.stdout.splitlines()
    expected = ["6.1.0-50-armmp armv7l", "ubi0:rootfs / ubifs rw", "tmpfs /tmp tmpfs",
                "tmpfs /tmp/ramdisk tmpfs", "compr=none"]
    for text in expected:
        if not any(text in line for line in lines):
            raise Failure(f"the command's output lacks {text!r}:\n{run.stdout}")
    if "\r" in run.stdout:
        raise Failure("the console's lines end in carriage returns")
    if read(f"{keep}/etc/written-in-the-router") != "kept on the flash\n":
        raise Failure("the file written on the flash is not in the root read back")
    if read(f"{keep}/tmp/written-in-the-router") != "in RAM\n":
        raise Failure("the router's /tmp did not come back after the command's end")
    if "mount -o remount,compr=none /\n" not in read(f"{keep}/sim/journal"):
        raise Failure("the remount is not in the journal")


def run_processes(work_prefix: str) -> List[int]:
    """Processes whose command line names a folder of the run."""
    found = []
    for pid in (p for p in os.listdir("/proc") if p.isdigit()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if work_prefix.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def case_killed(work: str) -> None:
    """A launcher killed by SIGKILL while the machine runs leaves no process:
    qemu and its disks go with the run's namespaces."""
    image = field_router(work, "image")
    launcher = subprocess.Popen([SIMROUTER, "--vm", "--image", image, "--",
                                 "/bin/sh", "-c", "echo started; sleep 600"],
                                stdout=subprocess.PIPE, text=True)
    assert launcher.stdout is not None
    if launcher.stdout.readline().strip() != "started":
        raise Failure("the router's command did not start")
    prefix = f"/tmp/simrouter.{launcher.pid}."
    if not run_processes(prefix):
        raise Failure("no process of the run names its folder: the check would prove nothing")
    launcher.send_signal(signal.SIGKILL)
    launcher.wait()
    end = time.monotonic() + 30
    while run_processes(prefix):
        if time.monotonic() > end:
            raise Failure(f"processes of the killed run are left: {run_processes(prefix)}")
        time.sleep(0.1)


def write(path: str, text: str, mode: int = 0o644) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def install_programs(image: str, programs: List[str]) -> None:
    """The programs in the image's /usr/bin, with the libraries they need
    that the image lacks, from this machine's armhf libraries."""
    for program in programs:
        shutil.copy(program, f"{image}/usr/bin/")
        for name in elf.needs(program)[1]:
            if not any(os.path.exists(f"{image}{folder}/{name}")
                       for folder in (IMAGE_LIBRARIES, "/usr" + IMAGE_LIBRARIES)):
                shutil.copy(os.path.realpath(f"{HOST_ARM_LIBRARIES}/{name}"),
                            f"{image}{IMAGE_LIBRARIES}/{name}")


def upgrade_router(work: str, installer: Optional[str], database: bytes = b"") -> List[str]:
    """The router's image with this build's upgrader and LED flasher, and
    with INSTALLER a package holding it and DATABASE uploaded to the RAM
    disk (none without): the options and the command of simrouter --vm
    for an upgrade run."""
    upgrader, flasher, pack = PROGRAMS
    image = field_router(work, "image")
    install_programs(image, [upgrader, flasher])
    options = ["--vm", "--image", image]
    if installer is not None:
        sources = os.path.join(work, "pack")
        os.makedirs(sources)
        files = [("uImage", b"sample kernel\n"), ("rootfs.ubi", b"sample root\n"),
                 ("manifest", b"sample manifest\n"), ("fs-validator", installer.encode()),
                 ("filesystem.db", database or b"sample filesystem database\n"), ("padding", b"")]
        command = [pack, "-q", "create", f"{work}/upload", "--header", "version=1"]
        for name, data in files:
            with open(f"{sources}/{name}", "wb") as f:
                f.write(data)
            command += ["--file", f"{name}={sources}/{name}"]
        os.truncate(f"{sources}/padding", 21 << 20)  # a package is larger than 20 MiB
        subprocess.run(command, check=True)
        setup = os.path.join(work, "upload.sh")
        write(setup, f'cp {work}/upload "$SIMROOT{UPLOAD}"\n')
        options += ["--setup", setup]
    return options + ["--", "/usr/bin/" + os.path.basename(upgrader), "/sim/watchdog-feeder",
                      "/usr/bin/" + os.path.basename(flasher)]


def case_full_flash(work: str) -> None:
    """An upgrade whose installer fills the router's UBIFS flash, compressed
    with zlib, with bytes no compression shrinks, and succeeds: as the next
    boot reads the flash, the lasting log ends with the success line, the
    start marker is gone and so is the room the run kept for the log."""
    keep = os.path.join(work, "keep")
    run = subprocess.run([SIMROUTER, "--size", "160M", "--keep", keep,
                          *upgrade_router(work, FILLING_INSTALLER)],
                         capture_output=True, text=True, timeout=SECONDS_FOR_AN_UPGRADE)
    if run.returncode != 1:
        raise Failure(f"exit status {run.returncode}, not an installation's 1:\n"
                      f"{run.stdout}{run.stderr}")
    if " 100% /" not in read(f"{keep}/tmp/df-after-the-installer"):
        raise Failure("the installer left room on the flash: the case would prove nothing:\n"
                      + read(f"{keep}/tmp/df-after-the-installer"))
    lines = [line.partition(" - ")[2] for line in read(f"{keep}/var/log/upgrade_log").splitlines()]
    if lines[-2:] != ["Successful firmware upgrade", ""]:
        raise Failure("the lasting log does not end with the success line:\n" + "\n".join(lines))
    for gone in ("/etc/upgrade_started", "/var/log/.upgrade_log.room", "/tmp/upgrade_log"):
        if os.path.lexists(keep + gone):
            raise Failure(f"{gone} is left")


@dataclass(frozen=True)
class Ending:
    """An upgrade run's ending for a cut campaign: its installer (None: no
    package is uploaded) and database, the flash's size (the cleanup wants
    150 MiB free), the run's exit status, the last message of its lasting
    log, the number of cuts, and whether its installer fills the flash."""

    installer: Optional[str]
    database: bytes
    size: str
    status: int
    last: str
    cuts: int
    fills: bool = False


# The installer's files are the same in every run, so that a cut's may be
# held to the recording run's.
WRITING_INSTALLER = """#!/bin/sh
printf 'release 2\\n' > /etc/vexo_version
printf 'zadu 2\\n' > /usr/bin/zadu.new && mv /usr/bin/zadu.new /usr/bin/zadu
"""
FAILING_INSTALLER = """#!/bin/sh
printf 'release 2, half written\\n' > /etc/vexo_version
exit 3
"""
# Fills the flash with copies of its database, random bytes made here once,
# then succeeds: what it writes is the same in every run up to the flash's end.
FILLING_DATABASE_INSTALLER = """#!/bin/sh
while cat "$1" >> /filler 2> /dev/null; do :; done
df / > /tmp/df-after-the-installer
exit 0
"""
CAMPAIGN_ENDINGS = {
    "installed": Ending(WRITING_INSTALLER, b"", "160M", 1, "Successful firmware upgrade", 9),
    "installer-failed": Ending(FAILING_INSTALLER, b"", "160M", 1, "Unsuccessful firmware upgrade",
                               9),
    "no-package": Ending(None, b"", "160M", 0, "Unable to locate upgrade file", 9),
    "full-flash": Ending(FILLING_DATABASE_INSTALLER, os.urandom(1 << 20), "160M", 1,
                         "Successful firmware upgrade", 9, fills=True),
}
SECONDS_FOR_A_CAMPAIGN = 840
# Cuts inside the flash's writes: UBI's at the first, the middle and the
# last of the run's header writes, or three of UBIFS's own, on as many
# machines at once.
IN_FLASH_CUTS = 3


def campaign(work: str, name: str, jobs: str, in_flash: str = "") -> None:
    """A cut campaign over an upgrade run ending as NAME says (IN_FLASH: its
    cuts inside the flash's own writes, UBI's or UBIFS's): every cut
    reached (UBIFS's may fall past the run), every need held after each,
    and the recording run's ending the one expected."""
    ending = CAMPAIGN_ENDINGS[name]
    count = IN_FLASH_CUTS if in_flash else ending.cuts
    keep = os.path.join(work, "keep")
    run = subprocess.run([SIMROUTER, "--size", ending.size, "--keep", keep, "--power-cuts",
                          str(count), *([f"--in-flash={in_flash}"] if in_flash else []),
                          "--jobs", jobs, *upgrade_router(work, ending.installer, ending.database)],
                         capture_output=True, text=True, timeout=SECONDS_FOR_A_CAMPAIGN)
    print(f"ending {name}:\n{run.stdout}", end="")
    if run.returncode not in (0, 1):
        raise Failure(f"the campaign failed with status {run.returncode}:\n{run.stderr}")
    with open(f"{keep}/sim/cut/campaign.json", encoding="utf-8") as f:
        result = json.load(f)
    if result["status"] != ending.status:
        raise Failure(f"the recording run ended with status {result['status']}, "
                      f"not {ending.status}")
    lines = [line.partition(" - ")[2] for line in read(f"{keep}/var/log/upgrade_log").splitlines()]
    if ending.last not in lines[-2:]:
        raise Failure(f"the recording run's log does not end with {ending.last!r}:\n"
                      + "\n".join(lines))
    if ending.fills and " 100% /" not in read(f"{keep}/tmp/df-after-the-installer"):
        raise Failure("the installer left room on the flash: the campaign would prove nothing:\n"
                      + read(f"{keep}/tmp/df-after-the-installer"))
    made = result["flashCuts" if in_flash else "cuts"]
    if len(made) != count:
        raise Failure(f"{len(made)} cuts, not {count}")
    # A cut, not a clean end: UBIFS recovered the flash each time.
    if in_flash and not all("UBIFS (ubi0:0): recovery completed" in c["recovery"]
                            for c in made if c["reached"]):
        raise Failure("a cut's flash needed no recovery")
    if run.returncode != 0:
        raise Failure("cuts not reached or needs failed (above)")


@dataclass(frozen=True)
class SeededFault:
    """An upgrader built with a seeded fault (tests/upgrader): the steps at
    which its fault opens a window (simrouter's --cuts-on) and the need that
    a cut there finds broken."""

    steps: str
    need: str


# The cuts at a fault's first step: after it, at once and settled.
SEEDED_FAULTS = {
    "log-unsynced": SeededFault(r"^fsync /var/log$", "log"),
    "folder-unsynced": SeededFault(
        r"^rename /var/log/\.upgrade_log\.new /var/log/upgrade_log$", "log-sync"),
    "marker-early": SeededFault(r"^unlink /etc/upgrade_started$", "marker"),
    "log-in-place": SeededFault(r"^fsync /var/log/\.upgrade_log\.room$", "log"),
}
CUTS_AT_A_FAULT = 2


def seeded_fault(work: str, name: str, jobs: str) -> None:
    """A cut campaign over an upgrade by the upgrader with fault NAME, cut
    at the fault's first step: a cut there breaks the fault's need. Prints
    each cut and what it found."""
    fault = SEEDED_FAULTS[name]
    keep = os.path.join(work, "keep")
    run = subprocess.run([SIMROUTER, "--size", "160M", "--keep", keep,
                          "--power-cuts", str(CUTS_AT_A_FAULT), "--cuts-on", fault.steps,
                          "--jobs", jobs, *upgrade_router(work, WRITING_INSTALLER)],
                         capture_output=True, text=True, timeout=SECONDS_FOR_A_CAMPAIGN)
    print(run.stdout, end="")
    if run.returncode not in (0, 1):
        raise Failure(f"the campaign failed with status {run.returncode}:\n{run.stderr}")
    result = serialised.read(cuts.Campaign, f"{keep}/{cuts.CAMPAIGN_JSON}")
    if result.status != 1:
        raise Failure(f"the recording run ended with status {result.status}, not an "
                      "installation's 1")
    if len(result.cuts) != CUTS_AT_A_FAULT or not all(c.reached for c in result.cuts):
        raise Failure("cuts missing or not reached (above)")
    found = []
    for c in result.cuts:
        broken = [v for v in c.violations if v.need == fault.need]
        print(f"{name}: {c.cut} ({c.step.call} {' '.join(c.step.names())}): "
              + ("; ".join(f"{v.need}, {v.path}: {v.problem}" for v in broken) or "not found"))
        if broken:
            found.append(c)
    if not found:
        raise Failure(f"no cut breaks the need {fault.need!r}: the fault is not found")


CASES: Dict[str, Callable[[str], None]] = {
    "runs-a-command": case_runs_a_command, "killed": case_killed, "full-flash": case_full_flash,
}
for ending_name in CAMPAIGN_ENDINGS:
    CASES[f"cuts-{ending_name}"] = functools.partial(campaign, name=ending_name, jobs=JOBS)
CASES["flash-cuts-installed"] = functools.partial(campaign, name="installed", jobs=JOBS,
                                                  in_flash="ubi")
CASES["ubifs-cuts-installed"] = functools.partial(campaign, name="installed", jobs=JOBS,
                                                  in_flash="ubifs")
for fault_name in SEEDED_FAULTS:
    CASES[f"fault-{fault_name}"] = functools.partial(seeded_fault, name=fault_name, jobs=JOBS)


def main() -> None:
    work = tempfile.mkdtemp(prefix="vexo-vrouter-test.", dir="/var/tmp")
    try:
        if CASE not in CASES:
            raise Failure("no such case")
        CASES[CASE](work)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAIL ({CASE}): {failure}", file=sys.stderr)
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"PASS ({CASE})")


if __name__ == "__main__":
    main()
