"""The virtual router's run, from the simulated router's inner stage
(simrouter --vm): the root it laid out becomes UBIFS on the flash of a
qemu-system-arm virt machine, which boots Debian's armhf kernel and runs the
command under sim-init.

The machine has three disks and no other device: the flash (block2mtd on a
virtio disk, written through); "sent", a tar of what is not on the router's
flash: the simulator's /sim and /sys and the root's /tmp, each a tmpfs of
RAM in the machine; and "back", for what the machine writes back. The run
ends with the machine, powered off when the command ended or restarted at
once when the watchdog reset the router; either way it writes the
simulator's records onto "back" first (vrouter/finish). A second boot then
writes the root as the flash holds it, after UBIFS's recovery, onto "back",
and the host's copy of the root becomes that.

qemu is a child of the inner stage, in the run's PID namespace, and dies
with it; its disks are files in the run's own tmpfs. Whatever the machine
writes back is unpacked by tar inside a bubblewrap that sees only its
target folder and this machine's /usr, read-only.
"""

import os
import shlex
import shutil
import subprocess
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from workstation import report, serialised

# The guest's scripts, beside this package in the source tree.
GUEST = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                     "vrouter")
KERNEL_RELEASE = "6.1.0-50-armmp"
MACHINE = ("-M", "virt", "-cpu", "cortex-a15", "-m", "512")
ERASE_SIZE = 128 << 10
# UBI on a flash written a byte at a time keeps its two headers in the first
# 128 bytes of each erase block; UBIFS writes at least 8 bytes at a time.
LEB_SIZE = ERASE_SIZE - 128
EC_HEADER_SIZE = 64
MIN_IO = 8
COMPRESSOR = "zlib"
# The console is the command's: the kernel writes nothing there.
# The emulator's cache of translated code, in MiB: its default of 1 GiB
# doubled a machine's memory, and a cut campaign runs several at once.
CODE_CACHE_MIB = 256
KERNEL_OPTIONS = "console=ttyAMA0 quiet loglevel=0 panic=-1"
# Room on the disk back for the records and the router's /tmp, beside the
# root's size for the flash's dump.
BACK_ROOM = 512 << 20
STATE_FOLDERS = ("sim", "sys", "tmp")
MEM_BLOCK = 256  # the register block at the end of /sim/mem
# The tmpfs that holds the root here has room for the flash's size and, until
# they go onto the disk sent, the simulator's folders and /tmp.
ROOT_ROOM = 64 << 20
# The share of the flash that an empty UBIFS root shows free (statvfs), as
# measured on this flash's geometry.
UBIFS_SHARE = 0.88
TAR_CAPABILITIES = ("CAP_CHOWN", "CAP_FOWNER", "CAP_DAC_OVERRIDE", "CAP_FSETID")
FINISH = "/sim/vm/finish"
GUEST_SCRIPTS = ("start", "finish", "flash-cut")
# Last on the router's PATH: busybox's mount and umount, for an image that
# has none of its own (the journaled mount in /sim/bin runs the next one).
FALLBACK_TOOLS = "/sim/vm/bin"
FALLBACK_TOOL_NAMES = ("mount", "umount")
RECOVERED = "vrouter: flash after recovery: "
KERNEL_WORDS = "vrouter: kernel: "
# What the virtual router is, for the reports: /sim/vm/router.json.
ROUTER_FILE = "sim/vm/router.json"
FLASH_USE_FILE = "sim/vm/flash-use"
STAND_INS = (
    report.StandIn("the SoC's watchdog register at 0x80056050", "/dev/mem, a link to /sim/mem"),
    report.StandIn("the board's LEDs", "/sys/class/leds, recorded in /sim/leds"),
    report.StandIn("the real-time clock on I2C", "/dev/i2c-0, served in /sim/i2c"),
    report.StandIn("systemctl and the MTD tools", "recording stand-ins in /sim/bin"),
)


class MachineError(Exception):
    pass


@dataclass(frozen=True)
class Build:
    """The virtual router's files in a build: kernel, initramfs, the target's
    busybox and static simulator tools, the guest scripts."""
    kernel: str
    initrd: str
    busybox: str
    guest: str
    tools: str

    @staticmethod
    def of(simrouter_dir: str, arch: str) -> "Build":
        """The files of the build whose simulated router is SIMROUTER_DIR."""
        vrouter = os.path.join(os.path.dirname(simrouter_dir), "vrouter")
        return Build(kernel=os.path.join(vrouter, "vmlinuz"),
                     initrd=os.path.join(vrouter, "initrd.img"),
                     busybox=os.path.join(vrouter, "busybox"),
                     guest=GUEST, tools=os.path.join(simrouter_dir, arch))

    def missing(self) -> List[str]:
        return [p for p in (self.kernel, self.initrd, self.busybox, self.guest, self.tools)
                if not os.path.exists(p)]


def run(command: Sequence[str]) -> None:
    result = subprocess.run(list(command), capture_output=True, text=True)
    if result.returncode != 0:
        raise MachineError(f"{' '.join(command)} failed: {result.stderr.strip()}")


def write(path: str, text: str, mode: int = 0o644) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def install_guest(build: Build, root: str, environment: Dict[str, str],
                  command: Sequence[str]) -> None:
    """/sim/vm: busybox, the guest's scripts, the register block of /sim/mem
    and the command with its environment."""
    vm = os.path.join(root, "sim", "vm")
    os.makedirs(vm, exist_ok=True)
    shutil.copyfile(build.busybox, f"{vm}/busybox")
    os.chmod(f"{vm}/busybox", 0o755)
    for script in GUEST_SCRIPTS:
        shutil.copyfile(os.path.join(build.guest, script), f"{vm}/{script}")
    os.makedirs(f"{root}{FALLBACK_TOOLS}", exist_ok=True)
    for tool in FALLBACK_TOOL_NAMES:
        os.symlink("../busybox", f"{root}{FALLBACK_TOOLS}/{tool}")
    mem = os.path.join(root, "sim", "mem")
    size = os.path.getsize(mem)
    with open(mem, "rb") as f:
        f.seek(size - MEM_BLOCK)
        block = f.read(MEM_BLOCK)
    with open(f"{vm}/mem-block", "wb") as f:
        f.write(block)
    write(f"{vm}/mem-size", f"{size}\n")
    words = [f"{name}={value}" for name, value in sorted(environment.items())]
    words.append(f"SIMROUTER_VM={FINISH}")
    write(f"{vm}/command", "exec /sim/vm/busybox env -i " +
          " ".join(shlex.quote(w) for w in words + ["/sim/sim-init", *command]) + "\n")


def flash_image(root: str, work: str, size: int) -> str:
    """The flash: ROOT as a UBIFS volume filling a UBI image of SIZE bytes
    (whole erase blocks), the rest erased."""
    blocks = -(-size // ERASE_SIZE)
    ubifs = os.path.join(work, "root.ubifs")
    run(["mkfs.ubifs", "-r", root, "-m", str(MIN_IO), "-e", str(LEB_SIZE), "-c", str(blocks),
         "-x", COMPRESSOR, "-o", ubifs])
    config = os.path.join(work, "ubinize.cfg")
    write(config, "[rootfs]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\n"
                  f"vol_flags=autoresize\nimage={ubifs}\n")
    flash = os.path.join(work, "flash.img")
    run(["ubinize", "-o", flash, "-p", str(ERASE_SIZE), "-m", "1", config])
    os.unlink(ubifs)
    used = os.path.getsize(flash)
    if used > blocks * ERASE_SIZE:
        raise MachineError(f"the root needs {used} bytes of flash, more than --size")
    with open(flash, "r+b") as f:
        header = f.read(EC_HEADER_SIZE)
        f.seek(used)
        # Each block left erased, with its erase counter header as ubinize
        # wrote the first one's: UBI takes them as free at once. Blocks
        # without one it would erase in the background after attaching, a
        # write of each block that runs on into the command.
        formatted = header + b"\xff" * (ERASE_SIZE - EC_HEADER_SIZE)
        for _ in range(blocks - used // ERASE_SIZE):
            f.write(formatted)
    return flash


def sent_disk(staging: str, work: str) -> str:
    """The disk sent: a tar of STAGING's folders."""
    sent = os.path.join(work, "sent.img")
    # /sim/mem is sparse, 2 GiB long: only its register block goes.
    run(["tar", "-C", staging, "-cf", sent, "--numeric-owner", "--exclude=./sim/mem",
         *[f"./{folder}" for folder in STATE_FOLDERS]])
    return sent


def back_disk(work: str, size: int) -> str:
    """An empty disk back of SIZE bytes (sparse)."""
    back = os.path.join(work, "back.img")
    with open(back, "wb") as f:
        f.truncate(size)
    return back


def qemu_command(build: Build, disks: Dict[str, str], mode: str) -> List[str]:
    """The machine's command line: DISKS by name (flash, sent, back), MODE
    as vrouter/init takes it. Killing this process is a power cut: the flash
    keeps what block2mtd wrote through, and a boot in mode dump reads it."""
    command = ["qemu-system-arm", *MACHINE, "-accel", f"tcg,tb-size={CODE_CACHE_MIB}",
               "-nodefaults", "-no-user-config", "-display", "none",
               "-no-reboot", "-kernel", build.kernel, "-initrd", build.initrd,
               "-append", f"{KERNEL_OPTIONS} vrouter.mode={mode}",
               "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console"]
    for name, path in disks.items():
        command += ["-drive", f"if=none,id={name},file={path},format=raw",
                    "-device", f"virtio-blk-device,drive={name},serial={name}"]
    return command


def boot(build: Build, disks: Dict[str, str], mode: str, quiet: bool) -> str:
    """One boot of the machine until it powers off or restarts; its console
    when QUIET, else the console is this process's."""
    result = subprocess.run(qemu_command(build, disks, mode),
                            stdin=subprocess.DEVNULL if quiet else None,
                            stdout=subprocess.PIPE if quiet else None,
                            stderr=subprocess.STDOUT if quiet else None)
    console = result.stdout.decode(errors="replace") if quiet else ""
    if result.returncode != 0:
        raise MachineError(f"qemu-system-arm ended with status {result.returncode}: {console}")
    return console


def unpack(archive: str, target: str) -> None:
    """The machine's tar in ARCHIVE, written into TARGET by tar in a
    bubblewrap that sees TARGET and this machine's /usr only."""
    command = ["bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
               "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin",
               "--bind", target, "/target", "--proc", "/proc", "--dev", "/dev",
               "--unshare-pid", "--unshare-ipc", "--unshare-net", "--unshare-uts",
               "--unshare-cgroup-try", "--die-with-parent", "--new-session", "--clearenv",
               "--cap-drop", "ALL"]
    for capability in TAR_CAPABILITIES:
        command += ["--cap-add", capability]
    command += ["/usr/bin/tar", "-x", "-f", "-", "-C", "/target", "--numeric-owner",
                "--same-owner", "--same-permissions", "--delay-directory-restore",
                "--warning=no-timestamp"]
    with open(archive, "rb") as f:
        result = subprocess.run(command, stdin=f, capture_output=True, text=True)
    if result.returncode != 0:
        raise MachineError(f"cannot unpack what the virtual router wrote: {result.stderr.strip()}")


def clear(folder: str) -> None:
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def move_state_out(root: str, staging: str) -> None:
    """The root's /sim, /sys and /tmp into STAGING (the same filesystem),
    leaving empty folders of their modes on the root."""
    for folder in STATE_FOLDERS:
        at = os.path.join(root, folder)
        mode = os.stat(at).st_mode & 0o7777
        os.rename(at, os.path.join(staging, folder))
        os.mkdir(at)
        os.chmod(at, mode)


def take_back(root: str, staging: str, mem_size: int) -> Optional[int]:
    """The machine's records from STAGING into the root, /sim/mem remade
    with the register block it wrote; the command's status, or None when the
    machine wrote none."""
    for folder in STATE_FOLDERS:
        source = os.path.join(staging, folder)
        if os.path.isdir(source):
            target = os.path.join(root, folder)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            elif os.path.lexists(target):
                os.unlink(target)
            os.rename(source, target)
    vm = os.path.join(root, "sim", "vm")
    block_path = f"{vm}/mem-block"
    if os.path.isfile(block_path):
        with open(block_path, "rb") as f:
            block = f.read(MEM_BLOCK)
        with open(os.path.join(root, "sim", "mem"), "wb") as f:
            f.truncate(mem_size)
            f.seek(mem_size - MEM_BLOCK)
            f.write(block)
    try:
        with open(f"{vm}/status", encoding="utf-8") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def describe(root: str, size: int, free_after: int, size_after: int) -> None:
    """/sim/vm/router.json: the kernel, the flash and the stand-ins, and the
    flash's use that the router's PID 1 recorded, then after recovery."""
    uses = []
    try:
        with open(os.path.join(root, FLASH_USE_FILE), encoding="utf-8", errors="replace") as f:
            for line in f:
                words = line.split()
                if len(words) == 4 and words[1].isdigit() and words[2].isdigit():
                    uses.append(report.FlashUse(words[0], int(words[1]), int(words[2]), words[3]))
    except OSError:
        pass
    uses.append(report.FlashUse("after recovery", free_after, size_after, None))
    router = report.Router(
        kind="virtual", machine="qemu-system-arm " + " ".join(MACHINE),
        kernel=f"Linux {KERNEL_RELEASE} (Debian's linux-image-{KERNEL_RELEASE}:armhf)",
        flash=(f"{size} bytes: UBIFS ({COMPRESSOR}) on UBI on block2mtd, written through, "
               f"erase blocks of {ERASE_SIZE >> 10} KiB, on a virtio disk"),
        stand_ins=list(STAND_INS), flash_use=uses)
    serialised.write(os.path.join(root, ROUTER_FILE), router)


def flash_free_estimate(root: str) -> int:
    """About what the flash will have free for the root laid out in ROOT
    (its files counted uncompressed)."""
    st = os.statvfs(root)
    size = st.f_blocks * st.f_frsize - ROOT_ROOM
    used = 0
    for top, dirs, files in os.walk(root):
        if top == root:
            dirs[:] = [d for d in dirs if d not in STATE_FOLDERS]
        for name in files:
            used += os.lstat(os.path.join(top, name)).st_size
    return int(size * UBIFS_SHARE) - used


def dump_flash(build: Build, flash: str, work: str, size: int,
               kernel: Optional[List[str]] = None) -> Tuple[str, int, int]:
    """The root as the FLASH of SIZE bytes holds it after UBIFS's recovery,
    as a boot in mode dump writes it: the disk back in WORK (a tar archive
    in its first bytes), and the flash's free and whole bytes then. KERNEL
    gets what UBI and UBIFS logged while attaching and recovering it."""
    back = back_disk(work, size + BACK_ROOM)
    console = boot(build, {"flash": flash, "back": back}, "dump", quiet=True)
    if kernel is not None:
        kernel.extend(line[len(KERNEL_WORDS):] for line in console.splitlines()
                      if line.startswith(KERNEL_WORDS))
    recovered = [line.split()[4:6] for line in console.splitlines()
                 if line.startswith(RECOVERED)]
    if not recovered:
        raise MachineError(f"the flash could not be read back: {console.strip()}")
    return back, int(recovered[0][0]), int(recovered[0][1])


def read_flash(build: Build, flash: str, work: str, size: int, target: str) -> Tuple[int, int]:
    """The root as the FLASH of SIZE bytes holds it after UBIFS's recovery,
    written into TARGET (an empty folder); the flash's free and whole bytes."""
    back, free, whole = dump_flash(build, flash, work, size)
    unpack(back, target)
    os.unlink(back)
    return free, whole


def run_machine(build: Build, root: str, work: str, size: int,
                environment: Dict[str, str], command: Sequence[str],
                first_disks: Optional[str] = None) -> int:
    """The command in the virtual router; its exit status (124 after the
    watchdog's reset). The root is then as the flash holds it. FIRST_DISKS,
    a folder, gets the flash and the disk sent as they were before the
    boot (flash.img, sent.img), for more boots of the same start."""
    install_guest(build, root, environment, command)
    mem_size = os.path.getsize(os.path.join(root, "sim", "mem"))
    staging = os.path.join(os.path.dirname(root), "state")
    os.mkdir(staging)
    move_state_out(root, staging)
    flash = flash_image(root, work, size)
    disks = {"flash": flash, "sent": sent_disk(staging, work), "back": back_disk(work, BACK_ROOM)}
    shutil.rmtree(staging)
    if first_disks is not None:
        for disk in ("flash", "sent"):
            shutil.copyfile(disks[disk], os.path.join(first_disks, f"{disk}.img"))
    boot(build, disks, "run", quiet=False)
    os.mkdir(staging)
    unpack(disks["back"], staging)
    os.unlink(disks["back"])
    if not os.path.isfile(os.path.join(staging, "sim", "vm", "status")):
        raise MachineError("the virtual router ended without recording the command's end "
                           "(its kernel or its first program failed)")
    clear(root)
    free, whole = read_flash(build, disks["flash"], work, size, root)
    os.unlink(disks["sent"])
    status = take_back(root, staging, mem_size)
    shutil.rmtree(staging)
    describe(root, size, free, whole)
    if status is None:
        raise MachineError("the virtual router recorded no exit status")
    return status
