"""The simulated router's inner stage: lays out the router's root and runs
the command in it.

The launcher (simrouter) starts this (python3 -m workstation.simrouter.layout)
as PID 1 of the run's own PID namespace, in a mount namespace of the run's
own, with the run's settings (RouterSettings) as one JSON argument. Every mount of the run is made here and dies with that namespace:

1. As root of this machine: the tmpfs root, /sim, /sys, /sim/big, the RAM
   disk's tmpfs at /tmp/ramdisk (with --ramdisk-mount) and the ext4 /home on
   its loop device (a filesystem no other namespace may mount).
2. In a user namespace of the run's own, which maps the ids 0 to 65535 to
   themselves so that files keep their owners: the root's layout (from an
   image or the router's directories), the simulator's tools, devices and
   records, and a binfmt_misc of the namespace's own in which ARM programs
   start through the emulator (arm-start.c). Nothing of it reaches this
   machine, whose kernel still refuses ARM executables.
3. The command, under bubblewrap with private PID, IPC, UTS and network
   namespaces, a session of its own and no capabilities (with --root-powers,
   root's powers over files only); PID 1 inside is sim-init, which alone
   keeps the power to change ids, for the local user's server, and drops it
   before it starts the command. Then the
   --after scripts and the copy to --keep.

The root is the router's: nothing of this machine is writable inside. Host
libraries, the zone files and the --bind-ro paths are read-only, and so are
the kernel's settings under /proc. With --image the root stays the image's
own (its /bin/sh, tools, loader and libraries); the simulator adds only what
this machine cannot give a router: the stand-ins for mount, umount, systemctl
and the flash tools and the journaling wrappers of the shell tools, in
/sim/bin ahead of the image's own on PATH, and the devices and records in
/dev, /sys and /sim.
"""

import ctypes
import glob
import os
import shutil
import stat
import subprocess
import sys
import sysconfig
import time

from typing import Any, NoReturn, Optional

from workstation import serialised
from workstation.settings import RouterSettings
from workstation.simrouter import image, rootpath
from workstation.vm import cuts, machine

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
# The ids the run's user namespace maps to themselves: every owner and group
# a router's root holds.
ID_MAP = "0 0 65536\n"

HOST_MULTIARCH = sysconfig.get_config_var("MULTIARCH")
HOST_LIB = f"/usr/lib/{HOST_MULTIARCH}"
HOST_LOADER = "/lib64/ld-linux-x86-64.so.2"
ARM_MULTIARCH = "arm-linux-gnueabihf"
ARM_LIB = f"/usr/lib/{ARM_MULTIARCH}"
ARM_LOADER = "/lib/ld-linux-armhf.so.3"
EMULATOR = "/usr/bin/qemu-arm-static"
# With --strace: this machine's strace for recording a run, under /sim/host
# with its loader and libraries, so that it needs nothing of the router's
# root, and started by a script of the router's shell.
STRACE = "/usr/bin/strace"
STRACE_LAUNCHER = """#!/bin/sh
exec /sim/host/ld.so --library-path /sim/host/lib /sim/host/bin/strace "$@"
"""
# /sim holds the simulator's records; a run's trace and a copy of the root it
# found besides, with --strace.
SIM_SIZE = 64 << 20
TRACE_SIZE = 1 << 30
FAKETIME = "faketime/libfaketime.so.1"
PRELOADS = ("libsim-i2c.so", "libsim-leds.so", "libsim-faketime.so", "libsim-system.so")
# binfmt_misc's entry for 32-bit little-endian ARM executables, static or
# dynamic: P keeps the program's argv[0], F opens arm-start now, so that it
# starts programs in any root.
ARM_ENTRY = (":vexo-arm:M::"
             r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:"
             r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:"
             "{launcher}:PF")

ROUTER_DIRECTORIES = ("bin", "sbin", "lib", "usr/bin", "usr/sbin", "usr/lib", "usr/local",
                      "etc/systemd/system", "var/log", "home", "root", "run", "dev", "proc",
                      "tmp/ramdisk")
SHELL_TOOLS = ("mv", "touch", "rm", "cat", "tail", "head", "sleep")
# Tools of this machine that a router laid out without an image offers.
HOST_TOOLS = ("ls", "mkdir", "chmod", "ln", "cp", "stat", "id", "printf", "env", "kill")
# Recording stand-ins for the router's own tools; an image's pkill is its own.
STANDINS = ("/usr/bin/pkill", "/bin/mount", "/bin/umount", "/bin/systemctl",
            "/usr/sbin/mtd_debug", "/usr/sbin/nanddump", "/usr/sbin/nandwrite",
            "/usr/sbin/flash_erase")
# In the virtual router these are the image's own, journaled: its kernel and
# flash are real.
VM_REAL_TOOLS = ("mount", "umount")
MEM_END = 0x80056100  # the SoC's register block ends here
# What --root-powers leaves root inside: its powers over files. In the run's
# user namespace they reach only files whose owners it maps, and no
# read-only mount: this machine's files inside are all bound read-only.
ROOT_POWERS = ("CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID")


def fail(message: str) -> NoReturn:
    print(f"simrouter: {message}", file=sys.stderr)
    sys.exit(2)


def run(*command: str, **kwargs: Any) -> None:
    subprocess.run(command, check=True, **kwargs)


def mount(kind: str, source: str, target: str, options: Optional[str] = None) -> None:
    run("mount", "-t", kind, *(["-o", options] if options else []), source, target)


def write(path: str, text: str, mode: int = 0o644) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


class Progress:
    """The set-up's long steps: on a terminal, one line rewritten; with
    --progress, a line each in that file."""

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.terminal = sys.stderr.isatty()
        self.last = 0.0
        self.shown = False

    def update(self, text: str, done: int, total: Optional[int], unit: str = "bytes") -> None:
        now = time.monotonic()
        if now - self.last < 1:
            return
        self.last = now
        if unit == "bytes":
            amount = f"{done >> 20} MiB" + (f" of {total >> 20} MiB" if total else "")
        else:
            amount = f"{done} {unit}"
        line = f"{text}: {amount}"
        if self.terminal:
            print(f"\r  {line}\033[K", end="", file=sys.stderr, flush=True)
            self.shown = True
        if self.path:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def step(self, text: str) -> None:
        self.last = 0.0
        if self.path:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(text + "\n")

    def done(self) -> None:
        if self.shown:
            print("\r\033[K", end="", file=sys.stderr, flush=True)
            self.shown = False


def own_namespaces() -> bool:
    """True when this is PID 1 of the run's own PID namespace and no process
    outside the run but the unshare that made it shares its mount namespace."""
    mnt = os.readlink("/proc/self/ns/mnt")
    pidns = os.readlink("/proc/self/ns/pid")
    with open("/proc/self/stat", encoding="utf-8") as f:
        parent = f.read().rsplit(")", 1)[1].split()[1]
    for path in glob.glob("/proc/[0-9]*/ns/mnt"):
        pid = path.split("/")[2]
        try:
            if os.readlink(path) != mnt:
                continue
            ns = os.readlink(f"/proc/{pid}/ns/pid")
        except OSError:
            continue  # gone since
        if pid != parent and ns != pidns:
            return False
    return os.getpid() == 1


def enter_user_namespace() -> Optional[int]:
    """Forks; the child goes on in a user namespace and mount namespace of
    its own, whose id maps this process writes. The parent returns the
    child's exit status when it ends; the child returns None."""
    libc = ctypes.CDLL(None, use_errno=True)
    entered_r, entered_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(entered_r)
        os.close(mapped_w)
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
            fail(f"cannot make the run's user namespace: {os.strerror(ctypes.get_errno())}")
        os.write(entered_w, b"1")
        os.close(entered_w)
        if os.read(mapped_r, 1) != b"1":
            os._exit(2)
        os.close(mapped_r)
        return None
    os.close(entered_w)
    os.close(mapped_r)
    if os.read(entered_r, 1) == b"1":
        for map_file in ("uid_map", "gid_map"):
            with open(f"/proc/{child}/{map_file}", "w", encoding="ascii") as f:
                f.write(ID_MAP)
        os.write(mapped_w, b"1")
    os.close(mapped_w)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status)


def mount_filesystems(config: RouterSettings, work: str, root: str) -> None:
    mount("tmpfs", "simwork", work, "mode=0700")
    os.mkdir(f"{work}/tmp")
    if config.vm:
        # The root goes onto the virtual router's flash whole; /sim and /sys
        # are its folders here, moved beside it before (workstation/vm).
        os.mkdir(os.path.dirname(root))
        mount("tmpfs", "simroot", os.path.dirname(root), f"size={config.size + machine.ROOT_ROOM},mode=0755")
        os.mkdir(root, 0o755)
        for name in ("sim", "sys"):
            os.mkdir(f"{root}/{name}")
        return
    os.mkdir(root)
    mount("tmpfs", "simroot", root, f"size={config.size},mode=0755")
    # The simulator's own files live apart, so that a full root still
    # records; sysfs is not on the router's root either: LED writes never
    # change its free space.
    sim_size = SIM_SIZE + (config.size + TRACE_SIZE if config.strace else 0)
    for name, size in (("sim", sim_size), ("sys", 16 << 20)):
        os.mkdir(f"{root}/{name}")
        mount("tmpfs", f"sim{name}", f"{root}/{name}", f"size={size},mode=0755")
    os.mkdir(f"{root}/sim/big")
    # A filesystem with 4 GiB + 4 MiB free, for figures beyond 32 bits.
    mount("tmpfs", "simbig", f"{root}/sim/big", "size=4100m")
    if config.ram_tmp:
        # The router's /tmp is RAM of its own: a full root leaves it room.
        os.mkdir(f"{root}/tmp")
        mount("tmpfs", "simtmp", f"{root}/tmp", f"size={config.ram_tmp},mode=1777")
    if config.ramdisk_mount:
        os.makedirs(f"{root}/tmp/ramdisk")
        mount("tmpfs", "simramdisk", f"{root}/tmp/ramdisk", f"size={config.size},mode=1777")
    if config.ext4_home:
        os.mkdir(f"{root}/home")
        run("truncate", "-s", str(config.ext4_home), f"{work}/home.img")
        run("mkfs.ext4", "-q", "-F", "-O", "^has_journal", f"{work}/home.img")
        run("mount", "-o", "loop", f"{work}/home.img", f"{root}/home")


def copy(source: str, target: str, mode: Optional[int] = None) -> None:
    shutil.copyfile(source, target)
    os.chmod(target, mode if mode is not None else stat.S_IMODE(os.stat(source).st_mode))


def host_tool(name: str) -> str:
    """Where this machine's tool NAME is."""
    found = shutil.which(name)
    if found is None:
        fail(f"this machine has no {name}; run setup/install-deps")
    return found


def tool_path(config: RouterSettings, name: str) -> str:
    """The simulator's static program NAME: the target's build in the
    virtual router, else this machine's."""
    if config.vm and config.arch:
        return os.path.join(config.tools, config.arch, name)
    return os.path.join(config.tools, name)


def install_tool(config: RouterSettings, name: str, root: str, targets: list[str]) -> None:
    """The simulator's program NAME in /sim, and at each of TARGETS a
    one-line script that starts it, so that each tool is a file of its own."""
    copy(tool_path(config, name), f"{root}/sim/{name}")
    for target in targets:
        write(target, f"#!/sim/{name}\n", 0o755)


def lay_out_image(config: RouterSettings, image_path: str, root: str, progress: Progress) -> None:
    kind = image.kind_of(image_path)
    progress.step("surveying the image")
    found = image.survey(image_path, kind, config.size, progress)
    for note in found.notes:
        print(f"simrouter: image: {note}", file=sys.stderr)
    copy(host_tool("tar"), f"{root}/sim/real/tar", 0o755)
    progress.step("unpacking the image")
    image.unpack(image_path, kind, found, root, HOST_LIB, os.path.realpath(HOST_LOADER),
                 progress)
    for d in ("dev", "proc", "tmp/ramdisk"):
        rootpath.make_directories(root, d)


def lay_out(config: RouterSettings, root: str) -> list[str]:
    """The router's root, the simulator's tools and devices; returns the
    bubblewrap options that bind what the root needs of this machine."""
    arch, from_image = config.arch, config.image is not None
    progress = Progress(config.progress)
    for d in ("real", "bin", "status", "partitions", "i2c", "lib"):
        os.mkdir(f"{root}/sim/{d}")
    if config.image is not None:
        try:
            lay_out_image(config, config.image, root, progress)
        except image.ImageError as error:
            fail(f"image {config.image}: {error}")
    else:
        for d in ROUTER_DIRECTORIES:
            os.makedirs(f"{root}/{d}", exist_ok=True)
        write(f"{root}/etc/hostname", "simulated-router\n")
    for d in ("sys/class/leds", "sys/class/mtd", "sys/bus/i2c/devices"):
        os.makedirs(f"{root}/{d}", exist_ok=True)
    tmp = rootpath.host_path(root, "/tmp")
    if os.path.isdir(tmp) and not os.path.islink(tmp):
        os.chmod(tmp, 0o1777)
    # Local users' processes start programs too.
    shared = ("commands", "start-failures")
    for record in ("journal", "syslog", "i2c/log", "leds") + shared:
        write(f"{root}/sim/{record}", "", 0o666 if record in shared else 0o644)

    # What the root needs of this machine, bound read-only at places made
    # now, so that they are part of the root before any --setup script looks.
    binds = []

    def bind(source: str, target: str, directory: bool) -> None:
        at = rootpath.make_mount_point(root, target, directory)
        if at is None:
            fail(f"the router's {target} is not a {'directory' if directory else 'file'}: "
                 f"this machine's {source} cannot be bound there")
        binds.extend(["--ro-bind", source, "/" + os.path.relpath(at, root)])

    if from_image:
        # The simulator's own programs in the root are static: an image's
        # root gets nothing of this machine's beside its own folders.
        real = ("pkill",) + (VM_REAL_TOOLS if config.vm else ())
        install_tool(config, "journal-wrapper", root,
                     [f"{root}/sim/bin/{t}" for t in SHELL_TOOLS + real])
        install_tool(config, "standin", root, [f"{root}/sim/bin/{os.path.basename(s)}" for s in STANDINS
                                               if os.path.basename(s) not in real])
    else:
        # The router's shell and the shell tools the system calls are this
        # machine's: the real tools sit in /sim/real and are reached through
        # wrappers that journal each command line.
        bind(HOST_LIB, HOST_LIB, True)
        bind(os.path.realpath(HOST_LOADER), HOST_LOADER, False)
        bind("/usr/share/zoneinfo", "/usr/share/zoneinfo", True)
        if arch:
            bind(ARM_LIB, ARM_LIB, True)
            bind(os.path.realpath(ARM_LOADER), ARM_LOADER, False)
        copy("/usr/bin/dash", f"{root}/sim/real/sh")
        for tool in SHELL_TOOLS:
            copy(host_tool(tool), f"{root}/sim/real/{tool}")
        copy("/usr/bin/dash", f"{root}/bin/sh")
        install_tool(config, "journal-wrapper", root, [f"{root}/bin/{tool}" for tool in SHELL_TOOLS])
        for tool in HOST_TOOLS:
            found = shutil.which(tool)
            if found:
                copy(found, f"{root}/bin/{tool}")
        install_tool(config, "standin", root, [root + standin for standin in STANDINS])
    if arch and not config.vm:
        bind(EMULATOR, "/sim/qemu-arm", False)
    if config.strace:
        bind(STRACE, "/sim/host/bin/strace", False)
        bind(HOST_LIB, "/sim/host/lib", True)
        bind(os.path.realpath(HOST_LOADER), "/sim/host/ld.so", False)
        write(f"{root}/sim/host/strace", STRACE_LAUNCHER, 0o755)
    # Where the root gets this machine's files, for those who read the root
    # from outside: the explorer leaves these places alone.
    bound = [binds[i + 2] for i in range(0, len(binds), 3)] + config.binds
    write(f"{root}/sim/bound", "".join(path + "\n" for path in bound))
    copy(tool_path(config, "sim-init"), f"{root}/sim/sim-init")
    copy(tool_path(config, "as-local-user"), f"{root}/sim/as-local-user")
    copy(os.path.join(config.tools, "watchdog-feeder"), f"{root}/sim/watchdog-feeder")

    # The board's devices: /dev/mem as a link to a sparse file covering the
    # SoC register block at 0x80056000 (a test may remove or replace either),
    # the RTC's I2C bus (served by libsim-i2c.so), the LED class (recorded by
    # libsim-leds.so) and the kernel version.
    with open(f"{root}/sim/mem", "wb") as f:
        f.truncate(MEM_END)
    write(f"{root}/sim/i2c-0", "")
    shutil.copyfile("/proc/version", f"{root}/sim/proc-version")

    # Libraries preloaded into every process of the router, after
    # libfaketime: each process's loader takes its own copy through $LIB.
    # An ARM loader whose $LIB is plain "lib" finds the ARM copies in /sim/lib.
    places = [(HOST_MULTIARCH, HOST_LIB, config.tools)]
    if arch:
        places += [(ARM_MULTIARCH, ARM_LIB, os.path.join(config.tools, arch)),
                   ("", ARM_LIB, os.path.join(config.tools, arch))]
    for multiarch, lib, build in places:
        at = os.path.join(root, "sim/lib", multiarch)
        os.makedirs(f"{at}/faketime", exist_ok=True)
        copy(f"{lib}/{FAKETIME}", f"{at}/{FAKETIME}")
        for preload in preloads(config):
            copy(os.path.join(build, preload), f"{at}/{preload}")

    # Simulated time: every process reads /sim/faketime at each clock call,
    # so a test can move the clock while it runs.
    start = f"@{config.time}" if config.time else "+0"
    write(f"{root}/sim/faketime", f"{start} x{config.rate}\n")
    write(f"{root}/sim/watchdog-enabled", "1\n" if config.watchdog else "0\n")
    write(f"{root}/.simrouter", "")
    return binds


def register_arm_programs(config: RouterSettings, work: str) -> None:
    """A binfmt_misc of this user namespace's own, in which the kernel starts
    ARM executables through arm-start. Refused where the namespace would get
    this machine's instead."""
    with open("/proc/self/uid_map", encoding="ascii") as f:
        if f.read().split() != ID_MAP.split():
            fail("not in the run's own user namespace: refusing to register ARM programs")
    binfmt = f"{work}/binfmt"
    os.mkdir(binfmt)
    if subprocess.run(["mount", "-t", "binfmt_misc", "simbinfmt", binfmt],
                      stderr=subprocess.DEVNULL).returncode != 0:
        fail(f"this kernel ({os.uname().release}) gives a user namespace no binfmt_misc of its "
             "own (Linux 6.7 and later do): ARM programs cannot run in the simulated router")
    entries = [e for e in os.listdir(binfmt) if e not in ("register", "status")]
    if entries:
        fail(f"the run's binfmt_misc is not its own: it holds {' '.join(entries)}")
    with open(f"{binfmt}/register", "w", encoding="ascii") as f:
        f.write(ARM_ENTRY.format(launcher=os.path.join(config.tools, "arm-start")))


def preloads(config: RouterSettings) -> tuple[str, ...]:
    """The libraries preloaded into the router's processes: a cut campaign's
    numbers the flash's steps too."""
    return PRELOADS + ((cuts.LIBRARY,) if config.power_cuts else ())


def router_environment(config: RouterSettings) -> dict[str, str]:
    """The environment of the router's PID 1."""
    preload = f"/sim/$LIB/{FAKETIME}" + "".join(f":/sim/$LIB/{p}" for p in preloads(config))
    environment = {
        "PATH": ("/sim/bin:" if config.image is not None else "") + "/usr/sbin:/usr/bin:/sbin:/bin"
                + (f":{machine.FALLBACK_TOOLS}" if config.vm else ""),
        "HOME": "/root", "TZ": config.tz, "LANG": "C", "SIMROUTER": "1",
        "SIMROUTER_PRELOAD": preload, "SIMROUTER_RATE": config.rate,
        "FAKETIME_TIMESTAMP_FILE": "/sim/faketime", "FAKETIME_NO_CACHE": "1", "NO_FAKE_STAT": "1"}
    if sys.stdin.isatty():
        environment["TERM"] = os.environ.get("TERM", "dumb")
    return environment


def bubblewrap(config: RouterSettings, root: str, binds: list[str]) -> list[str]:
    bw = ["bwrap", "--bind", root, "/", "--dev", "/dev", "--proc", "/proc"]
    # The kernel's settings are the host's: /proc/sys (where a write would
    # reach kernel.core_pattern, say) and every other directory or writable
    # file at the top of /proc but the processes' own are read-only inside.
    for entry in sorted(os.listdir("/proc")):
        path = f"/proc/{entry}"
        if entry.isdigit() or os.path.islink(path):
            continue
        try:
            st = os.stat(path)
        except OSError:
            continue
        if stat.S_ISDIR(st.st_mode) or st.st_mode & 0o222:
            bw += ["--ro-bind-try", path, path]
    bw += binds
    bw += ["--bind", f"{root}/sim/proc-version", "/proc/version",
           "--symlink", "/sim/mem", "/dev/mem",
           "--bind", f"{root}/sim/i2c-0", "/dev/i2c-0",
           "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
           "--hostname", "router", "--die-with-parent", "--as-pid-1", "--cap-drop", "ALL",
           "--new-session", "--clearenv", "--chdir", "/"]
    for name, value in router_environment(config).items():
        bw += ["--setenv", name, value]
    for path in config.binds:
        bw += ["--ro-bind", path, path]
    # sim-init's local user server alone keeps the power to change ids.
    for power in ("CAP_SETUID", "CAP_SETGID", "CAP_SETPCAP"):
        bw += ["--cap-add", power]
    if config.root_powers:
        for power in ROOT_POWERS:
            bw += ["--cap-add", power]
    return bw + ["/sim/sim-init"] + config.command


def run_scripts(scripts: list[str], root: str) -> None:
    for script in scripts:
        status = subprocess.run(["bash", script], env=dict(os.environ, SIMROOT=root)).returncode
        if status != 0:
            fail(f"{script} failed (exit status {status})")


def keep_root(keep: str, root: str) -> None:
    if os.path.lexists(keep) and not (os.path.isdir(keep) and not os.listdir(keep)):
        fail(f"--keep {keep} exists and is not an empty folder")
    os.makedirs(keep, exist_ok=True)
    run("cp", "-a", f"{root}/.", f"{keep}/")


def in_user_namespace(config: RouterSettings, work: str, root: str) -> int:
    os.environ["TMPDIR"] = f"{work}/tmp"
    binds = lay_out(config, root)
    if config.arch and not config.vm:
        register_arm_programs(config, work)
    run_scripts(config.setup, root)
    if config.vm and config.arch:
        build = machine.Build.of(config.tools, config.arch)
        try:
            if config.power_cuts:
                campaign = cuts.run_campaign(
                    build, root, work, config.size, router_environment(config), config.command,
                    config.power_cuts, config.jobs, os.path.basename(config.command[0]),
                    in_flash=config.in_flash, on=config.cuts_on,
                    installer=config.installer_steps)
                status = cuts.main_summary(campaign)
            else:
                status = machine.run_machine(build, root, work, config.size,
                                             router_environment(config), config.command)
        except (machine.MachineError, cuts.CampaignError) as error:
            fail(f"virtual router: {error}")
    else:
        status = subprocess.run(bubblewrap(config, root, binds)).returncode
    if status < 0:
        status = 128 - status
    run_scripts(config.after, root)
    if config.keep:
        keep_root(config.keep, root)
    return status


def main(argv: list[str]) -> None:
    if len(argv) != 1 or not own_namespaces():
        fail("workstation.simrouter.layout is the launcher's inner stage: run simrouter")
    try:
        config = serialised.loads(RouterSettings, argv[0])
    except (ValueError, serialised.FormError) as error:
        fail(f"the launcher's settings: {error}")
    # bubblewrap finds its processes in /proc by their PIDs here.
    mount("proc", "proc", "/proc")
    work = config.work
    root = f"{work}/rootfs/root" if config.vm else f"{work}/root"
    mount_filesystems(config, work, root)
    status = enter_user_namespace()
    if status is not None:
        sys.exit(status)
    sys.exit(in_user_namespace(config, work, root))


if __name__ == "__main__":
    main(sys.argv[1:])
