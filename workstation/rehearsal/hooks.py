"""The simulated upgrade's steps inside the simulated router's set-up.

python3 -m workstation.rehearsal.hooks setup|after WORK, run by simrouter
(--setup, --after) with SIMROOT naming the router's root, on this machine
while no process of the router runs. WORK/settings.json (RehearsalSettings)
says what to lay out; the set-up leaves its findings in WORK/layout.json
(Layout). Every path of the router is looked up as the router sees it
(workstation/simrouter/rootpath.py), never followed on this machine: an
image's links may point anywhere.

setup lays out what the run needs (the programs, the board's LEDs, the
upload, the watchdog's count; for the sample router its firmware and files),
supplies the libraries that the router's build needs and the image lacks,
with --power-cuts copies the root for the crash-state explorer and has the
run recorded, and takes the snapshot of the root before the run, so that
nothing the rehearsal puts into the router counts among the run's changes.
after takes the snapshot at the end.
"""

import hashlib
import os
import shutil
import subprocess
import sys
from typing import Callable, NoReturn, Optional

from workstation import serialised, tree
from workstation.events import Layout, Supplied
from workstation.rehearsal import counter, elf, powercuts, watchdog
from workstation.settings import RehearsalSettings
from workstation.simrouter import rootpath
from workstation.vm import machine

LEDS = [f"brask:{colour}:{led}" for led in ("status", "signal", "signal_one")
        for colour in ("red", "green")]
PROGRAM_FOLDERS = ("/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin")
# The router's tools that a run on an image takes from the image, through
# the simulator's journaling wrappers or directly (its pkill).
IMAGE_TOOLS = ("pkill", "mv", "touch", "rm", "cat", "tail", "head", "sleep")
# Where the router's loader finds libraries; a supplied one goes to the last.
LIBRARY_FOLDERS = ("/lib/arm-linux-gnueabihf", "/usr/lib/arm-linux-gnueabihf", "/lib", "/usr/lib")
HOST_ARM_LIBRARIES = "/usr/lib/arm-linux-gnueabihf"
# The simulator's ARM files that run in the router beside the programs.
SIMULATOR_ARM_FILES = ("/sim/watchdog-feeder", "/sim/lib/arm-linux-gnueabihf/libsim-i2c.so",
                       "/sim/lib/arm-linux-gnueabihf/libsim-leds.so",
                       "/sim/lib/arm-linux-gnueabihf/libsim-faketime.so",
                       "/sim/lib/arm-linux-gnueabihf/libsim-system.so",
                       "/sim/lib/arm-linux-gnueabihf/faketime/libfaketime.so.1")
SAMPLE_AUTO_START = ("/sbin/vexo_monitor", "/usr/sbin/vexosshd", "/sbin/nvlogger")
# The set-up's last step in the progress file: the run starts after it.
RUNNING_STEP = "running the upgrade"
FILLER_CHUNK = 1 << 20
SAMPLE_SPACE_LEFT = {"plenty": 0, "low": 100 << 20, "none": 40 << 20}
RAM_DISK = "/tmp/ramdisk"
# Where the set-up leaves why it could not lay the router out.
SETUP_ERROR = "setup-error"


def write(path: str, data: str | bytes, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, bytes):
        with open(path, "wb") as f:
            f.write(data)
    else:
        with open(path, "w", encoding="utf-8") as f:
            f.write(data)
    os.chmod(path, mode)


def free_bytes(root: str) -> int:
    st = os.statvfs(root)
    return st.f_bavail * st.f_frsize


class Router:
    def __init__(self, root: str, settings: RehearsalSettings) -> None:
        self.root, self.settings = root, settings

    def at(self, path: str) -> str:
        """Where the router's PATH is on this machine."""
        return rootpath.host_path(self.root, path)

    def install(self, source: str, path: str, mode: int = 0o755) -> None:
        target = self.at(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.lexists(target):
            os.unlink(target)
        shutil.copyfile(source, target)
        os.chmod(target, mode)

    def program_path(self, name: str, asked: Optional[str]) -> str:
        """Where a program goes: as asked, else where the image has it, else
        in /usr/bin."""
        if asked:
            return asked
        for folder in PROGRAM_FOLDERS:
            if os.path.isfile(self.at(f"{folder}/{name}")):
                return f"{folder}/{name}"
        return f"/usr/bin/{name}"

    def missing(self, tools: tuple[str, ...]) -> list[str]:
        """The TOOLS that no folder of the router's PATH holds."""
        return [tool for tool in tools
                if not any(os.path.isfile(self.at(f"{folder}/{tool}")) for folder in PROGRAM_FOLDERS)]

    def library(self, name: str) -> Optional[str]:
        """Where the router's loader finds the library NAME, or None."""
        return next((f"{folder}/{name}" for folder in LIBRARY_FOLDERS
                     if os.path.exists(self.at(f"{folder}/{name}"))), None)

    def supply_libraries(self, programs: list[str]) -> list[Supplied]:
        """The loader and libraries that PROGRAMS (paths in the router) need
        and the router lacks, copied from this machine's Debian armhf
        libraries."""
        supplied: list[Supplied] = []
        pending, seen = list(programs), set()
        while pending:
            path = self.at(pending.pop())
            if path in seen or not os.path.isfile(path):
                continue
            seen.add(path)
            loader, needed = elf.needs(path)
            if loader and not os.path.lexists(self.at(loader)):
                source = os.path.realpath(loader)
                self.install(source, loader)
                supplied.append(Supplied(loader, source))
            for name in needed:
                found = self.library(name)
                if found:
                    pending.append(found)
                    continue
                source = os.path.realpath(f"{HOST_ARM_LIBRARIES}/{name}")
                if not os.path.isfile(source):
                    continue  # the loader will name it
                target = f"{LIBRARY_FOLDERS[-1]}/{name}"
                self.install(source, target, 0o644)
                supplied.append(Supplied(target, source))
                pending.append(target)
        return supplied

    def board(self, upload: str) -> None:
        for led in LEDS:
            write(self.at(f"/sys/class/leds/{led}/brightness"), "0\n")
        ramdisk = self.at(RAM_DISK)
        os.makedirs(ramdisk, exist_ok=True)
        free = free_bytes(ramdisk)
        # Sparse, as the sample's padding is: the upload is in the router's
        # RAM disk, not on its flash. Here that is a folder of the root.
        if subprocess.run(["cp", "--sparse=always", upload, ramdisk]).returncode != 0:
            refuse(self.settings, f"the root filesystem (--size) cannot hold the upload in "
                                  f"{RAM_DISK}: {free} bytes free, the upload has "
                                  f"{os.path.getsize(upload)}")
        watchdog.set_count(f"{self.root}/sim/mem", watchdog.FIRMWARE_COUNT_MS)

    def sample_firmware(self) -> None:
        s = self.settings.sample
        assert s is not None
        for path in SAMPLE_AUTO_START:
            write(self.at(path), "#!/bin/sh\n# auto-started router program\n", 0o755)
        write(self.at("/usr/bin/zadu"), s.zadu + "\n", 0o755)
        if s.version:
            write(self.at("/etc/vexo_version"), s.version + "\n")
        units = "/etc/systemd/system"
        write(self.at(f"{units}/default.target"), "[Unit]\n")
        write(self.at(f"{units}/getty.target.wants/user@example.com"), "[Unit]\n")
        # Files the cleanup may delete.
        write(self.at("/usr/share/gtk-doc/html/reference.html"), bytes(2 << 20))
        write(self.at("/usr/share/info/manual.info"), bytes(1 << 20))
        write(self.at("/var/log/upgrade_log"),
              "2026111 09:00:00 - Successful firmware upgrade (the run before this one)\n")
        write(self.at("/tmp/ud1500000000"), "old upload\n")

    def fill_space(self) -> None:
        assert self.settings.sample is not None
        left = SAMPLE_SPACE_LEFT[self.settings.sample.space]
        if left and self.settings.vm:
            # The flash compresses: a filler of random bytes takes its size.
            filler = max(0, machine.flash_free_estimate(self.root) - left)
            with open(self.at("/var/filler"), "wb") as f:
                for done in range(0, filler, FILLER_CHUNK):
                    f.write(os.urandom(min(FILLER_CHUNK, filler - done)))
        elif left:
            with open(self.at("/var/filler"), "wb") as f:
                os.posix_fallocate(f.fileno(), 0, free_bytes(self.root) - left)


def refuse(settings: RehearsalSettings, message: str) -> NoReturn:
    """Ends the set-up: the rehearsal cannot be true. The message goes to
    the console and, for the report, to WORK/setup-error."""
    print(f"simulated-upgrade: {message}", file=sys.stderr)
    with open(os.path.join(settings.work, SETUP_ERROR), "w", encoding="utf-8") as f:
        f.write(message + "\n")
    sys.exit(2)


def short_of(free: int, needed: int) -> str:
    return f"{free} bytes free, {needed} needed: {needed - free} bytes too few"


def check_working_room(router: Router, settings: RehearsalSettings) -> None:
    """The working place of the image's firmware must hold the package's
    installer and database, as upgrade-pack info counts them; the router
    would fail to extract them."""
    if settings.room is None:
        return  # the run shows why the router refuses the package
    on_tmp = sha1_of(router.at("/usr/bin/zadu")) in settings.tmp_working_builds
    place = "/tmp" if on_tmp else "/home/tmp"
    existing = place if os.path.isdir(router.at(place)) else os.path.dirname(place)
    free = free_bytes(router.at(existing))
    needed = settings.room.working_place
    own = os.stat(router.at(existing)).st_dev != os.stat(router.root).st_dev
    if free < needed:
        refuse(settings, f"the working place {place} cannot hold the package's installer and "
                         f"database: {short_of(free, needed)} (a router with more room: a "
                         f"larger {'--home' if own else '--size'})")


def progress_step(settings: RehearsalSettings, text: str) -> None:
    if settings.progress:
        with open(settings.progress, "a", encoding="utf-8") as f:
            f.write(text + "\n")


def take_snapshot(root: str, settings: RehearsalSettings, name: str) -> None:
    total = tree.content_bytes(root)
    done = [0]
    shown = [0]

    def progress(n: int) -> None:
        done[0] += n
        if done[0] - shown[0] >= 64 << 20:
            shown[0] = done[0]
            progress_step(settings, f"digesting the root {name}: {done[0] >> 20} of {total >> 20} MiB")

    progress_step(settings, f"digesting the root {name}")
    entries = tree.take(root, progress)
    serialised.write(os.path.join(settings.work, f"{name}.json"), entries)


def first_line(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline().strip()
    except OSError:
        return None


def head(path: str, size: int = 20) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(size)
    except OSError:
        return b""


def sha1_of(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            return hashlib.sha1(f.read()).hexdigest()
    except OSError:
        return None


def setup(root: str, settings: RehearsalSettings) -> None:
    router = Router(root, settings)
    programs = {"upgrader": settings.programs.upgrader,
                "led-flasher": settings.programs.led_flasher}
    if settings.sample:
        router.sample_firmware()
    elif settings.arch == "armhf":
        shell = router.at("/bin/sh")
        if not os.path.isfile(shell):
            refuse(settings, "the image has no /bin/sh, which the upgrader runs its commands with")
        if elf.machine(head(shell)) != "arm":
            refuse(settings, "the image's /bin/sh is not an ARM program: the rehearsal runs the "
                             "roots of ARM routers")
    paths = {name: router.program_path(name, programs[name].at) for name in programs}
    for name, path in paths.items():
        router.install(programs[name].build, path)
    feeder = settings.feeder or "/sim/watchdog-feeder"
    if settings.feeder and not os.path.isfile(router.at(feeder)):
        refuse(settings, f"the image has no watchdog feeder {feeder}")
    supplied: list[Supplied] = []
    if settings.arch == "armhf":
        supplied = router.supply_libraries(list(paths.values()) + list(SIMULATOR_ARM_FILES))
    router.board(settings.upload)
    if settings.sample:
        router.fill_space()
    else:
        check_working_room(router, settings)
    # What the router runs: the upgrader as whatever starts an upgrade starts
    # it, with --power-cuts recorded from the root as it is now.
    run = "exec"
    if settings.power_cuts:
        progress_step(settings, "copying the root for the power-cut explorer")
        with open(f"{root}/sim/bound", encoding="utf-8") as f:
            run = powercuts.prepare(root, [line.rstrip("\n") for line in f if line.strip()])
    write(f"{root}/sim/run", f"{run} {paths['upgrader']} {feeder} {paths['led-flasher']}\n")
    # The firmware the router runs, before the installer changes it.
    layout = Layout(upgrader=paths["upgrader"], led_flasher=paths["led-flasher"], feeder=feeder,
                    supplied=supplied, free_before=free_bytes(root),
                    version=first_line(router.at("/etc/vexo_version")),
                    zadu_sha1=sha1_of(router.at("/usr/bin/zadu")),
                    security_counter=counter.read_router(
                        lambda path: rootpath.host_path(root, path, False)),
                    missing_tools=[] if settings.sample else router.missing(IMAGE_TOOLS))
    serialised.write(os.path.join(settings.work, "layout.json"), layout)
    take_snapshot(root, settings, "before")
    progress_step(settings, RUNNING_STEP)


def after(root: str, settings: RehearsalSettings) -> None:
    with open(os.path.join(settings.work, "free-end"), "w", encoding="utf-8") as f:
        f.write(f"{free_bytes(root)}\n")
    take_snapshot(root, settings, "after")


STEPS: dict[str, Callable[[str, RehearsalSettings], None]] = {"setup": setup, "after": after}


def main() -> None:
    step, work = sys.argv[1], sys.argv[2]
    settings = serialised.read(RehearsalSettings, os.path.join(work, "settings.json"))
    try:
        STEPS[step](os.environ["SIMROOT"], settings)
    except (OSError, subprocess.CalledProcessError) as error:
        refuse(settings, f"the {step} step failed: {error}")


if __name__ == "__main__":
    main()
