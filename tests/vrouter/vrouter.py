"""The virtual router (simrouter --vm) seen from this machine, on field
routers' roots laid out by setup/field-router-image from the Debian packages
cached in DEBS.

vrouter.py CASE SIMROUTER SOURCE_DIR DEBS_DIR [UPGRADER LED_FLASHER UPGRADE_PACK]

The upgrade's cases take the router's upgrader and LED flasher of this build
and this machine's package tool.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List

CASE, SIMROUTER, SOURCE, DEBS = sys.argv[1:5]
PROGRAMS = sys.argv[5:]
sys.path.insert(0, SOURCE)
from workstation.rehearsal import elf  # noqa: E402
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


def case_full_flash(work: str) -> None:
    """An upgrade whose installer fills the router's UBIFS flash, compressed
    with zlib, with bytes no compression shrinks, and succeeds: as the next
    boot reads the flash, the lasting log ends with the success line, the
    start marker is gone and so is the room the run kept for the log."""
    upgrader, flasher, pack = PROGRAMS
    image = field_router(work, "image")
    install_programs(image, [upgrader, flasher])
    sources = os.path.join(work, "pack")
    os.makedirs(sources)
    files = {"uImage": "sample kernel\n", "rootfs.ubi": "sample root\n",
             "manifest": "sample manifest\n", "fs-validator": FILLING_INSTALLER,
             "filesystem.db": "sample filesystem database\n", "padding": ""}
    command = [pack, "-q", "create", f"{work}/upload", "--header", "version=1"]
    for name, text in files.items():
        write(f"{sources}/{name}", text)
        command += ["--file", f"{name}={sources}/{name}"]
    os.truncate(f"{sources}/padding", 21 << 20)  # a package is larger than 20 MiB
    subprocess.run(command, check=True)
    setup = os.path.join(work, "upload.sh")
    write(setup, f'cp {work}/upload "$SIMROOT{UPLOAD}"\n')
    keep = os.path.join(work, "keep")
    run = subprocess.run([SIMROUTER, "--vm", "--image", image, "--size", "160M", "--setup", setup,
                          "--keep", keep, "--", "/usr/bin/upgrader", "/sim/watchdog-feeder",
                          "/usr/bin/" + os.path.basename(flasher)],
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


CASES: Dict[str, Callable[[str], None]] = {
    "runs-a-command": case_runs_a_command, "killed": case_killed, "full-flash": case_full_flash,
}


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
