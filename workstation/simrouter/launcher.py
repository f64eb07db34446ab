"""simrouter: run a command inside a throwaway simulated router.

The launcher, started by the build's simrouter/simrouter with the folder of
the simulated router's programs as its first argument. It checks the options and starts the inner stage (root-layout)
as PID 1 of a PID namespace of its own, in a mount namespace of its own, both
of which die with this launcher: however the run ends, even by SIGKILL, the
kernel ends its processes and drops its mounts and its loop device. On this
machine a run leaves only its empty mount point /tmp/simrouter.PID.* while it
lasts; the next run removes those of launchers that are gone.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from types import FrameType
from typing import NoReturn, Optional

import workstation
from workstation import serialised
from workstation.settings import RouterSettings
from workstation.vm import cuts, flashcut, machine

INNER_STAGE = "workstation.simrouter.layout"
# Where the workstation package is, for the inner stage.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.realpath(workstation.__file__)))
WORK_PREFIX = "/tmp/simrouter."
ARCHES = ("armhf",)
# Everything the run copies or loads from the build, for a clear message
# when the simulated router has not been built.
TOOLS = ("sim-init", "standin", "journal-wrapper", "as-local-user", "watchdog-feeder",
         "libsim-i2c.so", "libsim-leds.so", "libsim-faketime.so", "libsim-system.so")
ARM_TOOLS = ("arm-start", "{arch}/libsim-i2c.so", "{arch}/libsim-leds.so",
             "{arch}/libsim-faketime.so", "{arch}/libsim-system.so")
ARM_HOST_FILES = ("/usr/bin/qemu-arm-static",
                  "/usr/lib/arm-linux-gnueabihf/faketime/libfaketime.so.1")

USAGE_EPILOG = """\
Exit status: the command's; 124 when the simulated watchdog reset the router;
2 for a usage or set-up error. With --power-cuts: 0 when every cut was made
and no need failed, else 1.
"""


def fail(message: str) -> NoReturn:
    print(f"simrouter: {message}", file=sys.stderr)
    sys.exit(2)


def byte_count(text: str) -> int:
    """A size as the options take it: a number with an optional k, m or g."""
    match = re.fullmatch(r"([1-9][0-9]*)([kKmMgG]?)", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text}")
    shift = {"": 0, "k": 10, "m": 20, "g": 30}[match.group(2).lower()]
    return int(match.group(1)) << shift


def positive(text: str) -> int:
    if not re.fullmatch(r"[1-9][0-9]*", text):
        raise argparse.ArgumentTypeError(f"not a positive number: {text}")
    return int(text)


def pattern(text: str) -> str:
    try:
        re.compile(text)
    except re.error as error:
        raise argparse.ArgumentTypeError(f"not a regular expression: {text}: {error}")
    return text


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="simrouter", usage="simrouter [OPTIONS] -- COMMAND [ARG...]",
        epilog=USAGE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    add = parser.add_argument
    add("--size", type=byte_count, default=byte_count("256M"),
        help="size of the root filesystem (default 256M; suffixes k m g)")
    add("--ext4-home", type=byte_count, metavar="BYTES",
        help="put /home on an ext4 filesystem of that size, which keeps the "
             "per-file compression attribute (tmpfs does not)")
    add("--ram-tmp", type=byte_count, metavar="BYTES",
        help="put /tmp on a RAM filesystem of that size, apart from the root, as on the router")
    add("--ramdisk-mount", action="store_true",
        help="mount the RAM disk at /tmp/ramdisk, a tmpfs of --size open to all (1777), "
             "as on a router whose uploads come there")
    add("--time", metavar="WHEN", help='simulated start time "YYYY-MM-DD HH:MM:SS" (default: now)')
    add("--rate", default="100", help="simulated seconds per real second (default 100)")
    add("--tz", default="UTC", help="local time zone inside (default UTC)")
    add("--bind-ro", action="append", default=[], metavar="PATH",
        help="make a host path visible read-only at the same path")
    add("--image", metavar="PATH",
        help="lay out the root from a router's root filesystem: a directory (copied) "
             "or a tar archive (plain, gzip, xz)")
    add("--setup", action="append", default=[], metavar="SCRIPT",
        help="host script run with SIMROOT set before entry, to lay out files (repeatable)")
    add("--after", action="append", default=[], metavar="SCRIPT",
        help="host script run with SIMROOT set when the command has ended, before --keep")
    add("--arch", choices=ARCHES,
        help="run the router's programs built for ARCH under user-mode emulation "
             "(default: the architecture of the build this launcher belongs to)")
    add("--root-powers", action="store_true",
        help="root inside keeps root's powers over files (owners, groups, modes), as a "
             "release's installer has them on the router; they reach the router's files only")
    add("--strace", action="store_true",
        help="this machine's strace in the router, as /sim/host/strace, to record a run "
             "(workstation/explorer/strace-run); /sim grows by --size and 1 GiB for the recording")
    add("--watchdog", action="store_true",
        help="reset the router when the watchdog count written to /dev/mem has run out")
    add("--keep", metavar="DIR", help="copy the simulated root to DIR when the command ends; "
                                      "DIR must be new or an empty folder")
    add("--progress", metavar="FILE",
        help="append the set-up's steps to FILE, one a line (on a terminal they show anyway)")
    add("--shell", action="store_true", help="run an interactive shell inside instead of a command")
    add("--power-cuts", type=positive, metavar="N",
        help="with --vm: a campaign of N power cuts over the command's run, each on a fresh copy "
             "of the same flash, and the needs of docs/power-cuts.md checked after each")
    add("--in-flash", nargs="?", const="ubi", choices=flashcut.KINDS,
        help="with --power-cuts: each cut inside the flash's own writes, UBI's emulated power "
             "cut at one of its header writes, spread over those of the command's run (ubi, "
             "the default), or UBIFS's own cut of one of its writes, torn, where its random "
             "draw falls (ubifs)")
    add("--cuts-on", type=pattern, metavar="REGEX",
        help="with --power-cuts: cut only at the steps whose 'CALL PATH [TARGET]' REGEX matches, "
             "in their order, each after it at once and settled, then before it, up to N cuts")
    add("--installer-steps", action="store_true",
        help="with --power-cuts: cut only at the installer's steps, before its first and after "
             "each, at once and settled, up to N cuts (spread over the steps when there are more)")
    add("--jobs", type=positive, metavar="J",
        help="virtual routers at once in a --power-cuts campaign (default: half the processors)")
    add("--vm", action="store_true",
        help="run the router in qemu-system-arm on Debian's armhf kernel, the root from "
             "--image on UBIFS on emulated flash (the armhf build)")
    if "--" in argv:
        split = argv.index("--")
        options, command = argv[:split], argv[split + 1:]
    else:
        options, command = argv, []
    args = parser.parse_args(options)
    if args.shell:
        command = ["/bin/sh", "-i"]
    if not command:
        parser.print_usage(sys.stderr)
        sys.exit(2)
    args.command = command
    return args


def keep_problem(keep: str, tools: str) -> Optional[str]:
    """Why --keep DIR cannot take the root, or None."""
    if keep == "/":
        return "is the host's root"
    if keep == tools or keep.startswith(tools + "/"):
        return "is within the simulated router's own files"
    if os.path.lexists(keep) and not (os.path.isdir(keep) and not os.listdir(keep)):
        return "exists and is not an empty folder"
    return None


def remove_stale_mount_points() -> None:
    """Mount points of launchers that are gone, left by a SIGKILL: empty, as
    their mounts were in namespaces that died with them. Removing one while a
    dying run still has its mounts there would cut them loose from that
    namespace, and they, the loop device with them, would never go away."""
    for path in glob.glob(WORK_PREFIX + "*"):
        pid = path[len(WORK_PREFIX):].split(".")[0]
        if not pid.isdigit() or os.path.exists(f"/proc/{pid}"):
            continue
        mounted = False
        for info in glob.glob("/proc/[0-9]*/mountinfo"):
            try:
                with open(info, encoding="utf-8", errors="replace") as mounts:
                    mounted = any(f" {path} " in line for line in mounts)
            except OSError:
                continue
            if mounted:
                break
        if not mounted:
            try:
                os.rmdir(path)
            except OSError:
                pass


def vm_problem(args: argparse.Namespace, tools: str, arch: Optional[str]) -> None:
    """Refuses what the virtual router cannot do."""
    if not arch:
        fail("--vm runs the router's ARM programs: use the armhf build's launcher")
    if not args.image:
        fail("--vm takes the router's root from --image")
    for given, option in ((args.ext4_home, "--ext4-home"), (args.strace, "--strace"),
                          (args.bind_ro, "--bind-ro")):
        if given:
            fail(f"{option} does not go with --vm")
    if args.power_cuts and cuts.library_missing(tools, arch):
        fail(f"{tools}/{arch}/{cuts.LIBRARY} is missing; build first")
    missing = machine.Build.of(tools, arch).missing()
    if missing:
        fail(f"{missing[0]} is missing; build the armhf build's virtual-router target")
    for program in ("qemu-system-arm", "mkfs.ubifs", "ubinize"):
        if not shutil.which(program):
            fail(f"this machine has no {program}; run setup/install-deps")


def configuration(args: argparse.Namespace, tools: str) -> RouterSettings:
    """The run's settings; its folder is set once it is made."""
    arch = args.arch
    arch_file = os.path.join(tools, "arch")
    if arch is None and os.path.isfile(arch_file):
        with open(arch_file, encoding="utf-8") as f:
            arch = f.read().strip()
    if args.ramdisk_mount and args.image:
        fail("--ramdisk-mount lays out the router's own /tmp: an --image brings its own")
    needed = list(TOOLS)
    if arch:
        needed += [t.format(arch=arch) for t in ARM_TOOLS]
        for host_file in ARM_HOST_FILES:
            if not os.path.exists(host_file):
                fail(f"{host_file} is missing; run setup/install-deps")
    for tool in needed:
        if not os.path.exists(os.path.join(tools, tool)):
            fail(f"{tools}/{tool} is missing; build first")
    if args.vm:
        vm_problem(args, tools, arch)
    elif args.power_cuts:
        fail("--power-cuts cuts the virtual router's power: it goes with --vm")
    if args.cuts_on and (not args.power_cuts or args.in_flash):
        fail("--cuts-on chooses the steps of a --power-cuts campaign, not its cuts --in-flash")
    if args.jobs and not args.power_cuts:
        fail("--jobs sets the machines of a --power-cuts campaign")
    if args.in_flash and not args.power_cuts:
        fail("--in-flash places the cuts of a --power-cuts campaign")
    if args.installer_steps and (not args.power_cuts or args.in_flash or args.cuts_on):
        fail("--installer-steps chooses the steps of a --power-cuts campaign, not with --cuts-on "
             "or --in-flash")
    return RouterSettings(
        tools=tools, work="", size=args.size, ext4_home=args.ext4_home, ram_tmp=args.ram_tmp,
        ramdisk_mount=args.ramdisk_mount,
        time=args.time, rate=args.rate, tz=args.tz,
        binds=[os.path.realpath(b) for b in args.bind_ro],
        image=os.path.abspath(args.image) if args.image else None,
        setup=[os.path.realpath(s) for s in args.setup],
        after=[os.path.realpath(s) for s in args.after],
        arch=arch, watchdog=args.watchdog, root_powers=args.root_powers, strace=args.strace,
        vm=args.vm,
        keep=os.path.abspath(args.keep) if args.keep else None,
        progress=os.path.abspath(args.progress) if args.progress else None,
        command=args.command, power_cuts=args.power_cuts or 0,
        jobs=args.jobs or cuts.default_jobs(), in_flash=args.in_flash or "",
        cuts_on=args.cuts_on or "", installer_steps=args.installer_steps)


def main(argv: list[str]) -> None:
    """ARGV: the folder of the simulated router's programs, then the
    launcher's options and command."""
    tools = os.path.realpath(argv[0])
    args = parse_arguments(argv[1:])
    if os.geteuid() != 0:
        fail("must run as root")
    if args.keep:
        problem = keep_problem(os.path.abspath(args.keep), tools)
        if problem:
            fail(f"--keep {os.path.abspath(args.keep)} {problem}")
    # Checked before the run's folder is made, which a failed check would leave.
    settings = configuration(args, tools)
    remove_stale_mount_points()
    work = tempfile.mkdtemp(prefix=f"simrouter.{os.getpid()}.", dir="/tmp")
    settings.work = work
    # The run's namespaces end with this launcher: unshare dies with it and
    # takes the run's PID 1, and with it every process and mount of the run.
    # The inner stage finds the workstation package where this one is, and
    # never in its working folder (-P).
    run = subprocess.Popen(
        ["setpriv", "--pdeathsig", "KILL", "--",
         "unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child", "--",
         sys.executable, "-B", "-P", "-m", INNER_STAGE, serialised.dumps(settings)],
        env=dict(os.environ, PYTHONPATH=PACKAGE_PARENT))

    def end_run(number: int, _frame: Optional[FrameType]) -> None:
        # The run's PID 1 is killed, not unshare: unshare reaps it once every
        # process of the run has ended, and ends itself, the last holder of
        # the run's mounts. Only then is the mount point removed (see above).
        inner = subprocess.run(["pgrep", "-P", str(run.pid)], capture_output=True, text=True).stdout
        for pid in inner.split() or [str(run.pid)]:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        # Popen's own wait holds a lock that the interrupted wait has taken.
        os.waitpid(run.pid, 0)
        try:
            os.rmdir(work)
        except OSError:
            pass
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end_run)
    status = run.wait()
    os.rmdir(work)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main(sys.argv[1:])
