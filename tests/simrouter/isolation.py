"""The simulated router seen from this machine, with paths of this run's own.

isolation.py SIMROUTER TEST_PROGRAM SOURCE_DIR BINARY_DIR

A run of the Isolation cases changes, kills and signals inside; afterwards
the same absolute paths here, a process of the same name as the one killed,
a process in the launcher's own group and session, and the kernel setting
written inside are as they were. Then runs killed mid-way by SIGINT, SIGTERM
and SIGKILL leave nothing of theirs: no process, no mount under their paths
or in a namespace they made, no loop device (known by its filesystem's
UUID), no folder (after a SIGKILL the next run removes the empty mount
point); nor does a launcher that refuses to start. Throughout, this machine
refuses ARM executables and its own binfmt_misc, where mounted, keeps its
entries: ARM programs start only in the router's own. Only what a run could
have left is compared, never the whole mount table of this machine, where
other programs come and go.
"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import NoReturn

SIMROUTER, TEST_PROGRAM, SOURCE_DIR, BINARY_DIR = sys.argv[1:5]
SWAPPINESS = "/proc/sys/vm/swappiness"
HOST_BINFMT = "/proc/sys/fs/binfmt_misc"
NAMESPACES = ("mnt", "pid", "user", "net", "ipc", "uts")
ELF_ARM = 0x28


def fail(message: str) -> NoReturn:
    print(f"isolation: {message}", file=sys.stderr)
    sys.exit(1)


def wait_until(seconds, shown):
    """Waits up to SECONDS real seconds until shown() is true: long enough
    for a run under emulation on a loaded machine, ended as soon as it shows."""
    end = time.monotonic() + seconds
    while not shown():
        if time.monotonic() > end:
            return False
        time.sleep(0.1)
    return True


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def processes():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def descendants(root):
    parent = {}
    for pid in processes():
        stat = read(f"/proc/{pid}/stat")
        if stat:
            parent[pid] = int(stat.rsplit(")", 1)[1].split()[1])
    found = []
    for pid in parent:
        p = pid
        while p in parent and p != root:
            p = parent[p]
        if p == root and pid != root:
            found.append(pid)
    return found


def namespaces_of(pids):
    found = set()
    for pid in pids:
        for kind in NAMESPACES:
            try:
                found.add(os.readlink(f"/proc/{pid}/ns/{kind}"))
            except OSError:
                pass
    return found


def in_use(namespaces):
    """The namespaces of those that a process is in or a mount holds."""
    held = set()
    for pid in processes():
        for kind in NAMESPACES:
            try:
                ns = os.readlink(f"/proc/{pid}/ns/{kind}")
            except OSError:
                continue
            if ns in namespaces:
                held.add(ns)
        for line in (read(f"/proc/{pid}/mountinfo") or "").splitlines():
            fields = line.split()
            # An nsfs mount keeps the namespace it shows as its root.
            if " - nsfs " in line and len(fields) > 3 and fields[3] in namespaces:
                held.add(fields[3])
    return held


def mounted_under(path):
    """Mount points at or below PATH in any namespace of this machine."""
    points = set()
    for info in glob.glob("/proc/[0-9]*/mountinfo"):
        for line in (read(info) or "").splitlines():
            fields = line.split()
            if len(fields) > 4 and (fields[4] == path or fields[4].startswith(path + "/")):
                points.add(fields[4])
    return points


def loop_of(backing_file):
    listing = subprocess.run(["losetup", "-n", "-l", "-O", "NAME,BACK-FILE"],
                             capture_output=True, text=True).stdout
    for line in listing.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[1].strip() == backing_file:
            return parts[0]
    return None


def uuid_of(device):
    return subprocess.run(["blkid", "-p", "-o", "value", "-s", "UUID", device],
                          capture_output=True, text=True).stdout.strip()


def loop_left(device, uuid):
    name = os.path.basename(device)
    return os.path.exists(f"/sys/block/{name}/loop/backing_file") and uuid_of(device) == uuid


def host_binfmt_entries():
    if not os.path.ismount(HOST_BINFMT):
        return None
    return sorted(os.listdir(HOST_BINFMT))


def is_arm_program(path):
    with open(path, "rb") as f:
        header = f.read(20)
    return header[:4] == b"\x7fELF" and header[18] == ELF_ARM


def arm_refused_here():
    """This machine's kernel still refuses the ARM test program. The guard
    would refuse anyway, and its filter selects no case."""
    try:
        subprocess.run([TEST_PROGRAM, "--gtest_filter=-*"], capture_output=True)
    except OSError as error:
        return error.errno == 8  # ENOEXEC
    return False


def main():
    arm = is_arm_program(TEST_PROGRAM)
    binfmt_before = host_binfmt_entries()
    folder = tempfile.mkdtemp(prefix="vexo-isolation.", dir="/tmp")
    tree = tempfile.mkdtemp(prefix="vexo-isolation.", dir="/var/tmp")
    # Started here, or (an int) started by the launcher's caller.
    host_processes: list[subprocess.Popen[bytes] | int] = []
    try:
        with open(f"{folder}/file", "w", encoding="utf-8") as f:
            f.write("host\n")
        sleep = shutil.which("sleep")
        if sleep is None:
            fail("this machine has no sleep")
        for name in ("probe", "witness"):
            shutil.copy(sleep, f"{folder}/{name}")
        probe = subprocess.Popen([f"{folder}/probe", "infinity"])
        host_processes.append(probe)
        swappiness = read(SWAPPINESS).strip()
        other_value = 1 if int(swappiness) == 0 else int(swappiness) - 1
        with open(f"{folder}/witnesses", "w", encoding="utf-8") as f:
            f.write(f"{folder}\n{tree}\n{other_value}\n")
        with open(f"{folder}/setup", "w", encoding="utf-8") as f:
            f.write(f'cp "{folder}/witnesses" "$SIMROOT/sim/isolation"\n')
        sim = [SIMROUTER, "--setup", f"{folder}/setup", "--bind-ro", SOURCE_DIR,
               "--bind-ro", BINARY_DIR]
        # The Isolation cases remove /usr/local inside.
        usr_local = sorted(os.listdir("/usr/local"))

        def host_unchanged():
            if read(f"{folder}/file") != "host\n":
                fail("host file changed")
            if not os.path.isdir("/usr/local") or sorted(os.listdir("/usr/local")) != usr_local:
                fail("host /usr/local changed")
            if not os.path.isdir(tree):
                fail("host tree removed")
            if probe.poll() is not None:
                fail("host process of the killed daemon's name killed")
            if arm and not arm_refused_here():
                fail("this machine runs ARM executables")
            if host_binfmt_entries() != binfmt_before:
                fail(f"this machine's binfmt_misc changed: {binfmt_before} -> "
                     f"{host_binfmt_entries()}")

        # The witness shares the launcher's process group and session. The
        # cases run again with root's powers over files, as rehearsals give
        # them to a package's installer, and with this machine's strace
        # inside, as a rehearsal of power cuts has it.
        runs: list[list[str]] = [[], ["--root-powers"], ["--root-powers", "--strace"]]
        for powers in runs:
            status = subprocess.run(
                ["setsid", "bash", "-c", '"$1" infinity & echo $! > "$2"; exec "${@:3}"',
                 "isolation", f"{folder}/witness", f"{folder}/witness.pid"]
                + sim + powers + ["--", TEST_PROGRAM, "--gtest_filter=Isolation*"]).returncode
            witness = int(read(f"{folder}/witness.pid"))
            host_processes.append(witness)
            if status != 0:
                fail(f"the Isolation cases failed inside {' '.join(powers)} (status {status})")
            host_unchanged()
            try:
                os.kill(witness, 0)
            except OSError:
                fail("a signal sent inside reached the launcher's group")
            if read(SWAPPINESS).strip() != swappiness:
                with open(SWAPPINESS, "w", encoding="utf-8") as f:
                    f.write(swappiness + "\n")
                fail("a kernel setting written inside changed here")
        print("isolation: changes, kills, signals and kernel settings stayed inside, "
              "also with root's powers over files and with strace")

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            name = sig.name
            # Its case done, the run waits in a process named after this
            # run's folder until it is killed. A background job of a script
            # ignores SIGINT unless told otherwise.
            launcher = subprocess.Popen(
                ["env", "--default-signal=INT"] + sim + ["--ext4-home", "16M", "--", "/bin/sh", "-c",
                 '"$1" --gtest_filter=Isolation.ChangesAndKillsStayInside && '
                 'cp /sim/real/sleep "$2" && exec "$2" infinity',
                 "midway", TEST_PROGRAM, f"{folder}/midway"])

            def midway():
                return any((read(f"/proc/{p}/cmdline") or "").startswith(f"{folder}/midway\0")
                           for p in processes())

            if not wait_until(300, midway):
                fail(f"the run to be killed by {name} did not get mid-way")
            works = glob.glob(f"/tmp/simrouter.{launcher.pid}.*")
            if len(works) != 1:
                fail(f"no mount point of the run at /tmp/simrouter.{launcher.pid}.*")
            work = works[0]
            loop = loop_of(f"{work}/home.img")
            if loop is None:
                fail("the run has no loop device")
            uuid = uuid_of(loop)
            run_pids = descendants(launcher.pid)
            made = namespaces_of(run_pids) - namespaces_of([os.getpid()])
            if arm and not arm_refused_here():
                fail("this machine runs ARM executables while a run registers its own")
            if not mounted_under(work) or not made:
                fail("the run's mounts or namespaces are not seen")
            launcher.send_signal(sig)
            status = launcher.wait()
            if status != -sig:
                fail(f"{name}: the launcher exited with status {status}")

            def gone():
                alive = [p for p in run_pids if os.path.exists(f"/proc/{p}")]
                return not alive and not loop_left(loop, uuid) and not mounted_under(work) \
                    and not in_use(made)

            if not wait_until(60, gone):
                fail(f"{name}: a process, mount, namespace or loop device of the run is left")
            if sig == signal.SIGKILL and subprocess.run(
                    [SIMROUTER, "--", "/bin/sh", "-c", ":"]).returncode != 0:
                fail("the run after the SIGKILL failed")
            if os.path.lexists(work):
                fail(f"{name}: {work} is left")
            host_unchanged()
            print(f"isolation: a run killed by {name} mid-way left nothing behind")

        # A launcher that refuses to start, its build missing, leaves no folder.
        os.mkdir(f"{folder}/unbuilt")
        shutil.copy(SIMROUTER, f"{folder}/unbuilt/simrouter")
        refused = subprocess.Popen([f"{folder}/unbuilt/simrouter", "--", "/bin/sh", "-c", ":"],
                                   stderr=subprocess.DEVNULL)
        if refused.wait() != 2:
            fail("a launcher without its build did not refuse")
        if glob.glob(f"/tmp/simrouter.{refused.pid}.*"):
            fail("a launcher that refused left its folder")
        print("isolation: a launcher that refused left nothing behind")
    finally:
        for p in host_processes:
            try:
                if isinstance(p, int):
                    os.kill(p, signal.SIGKILL)
                else:
                    p.kill()
                    p.wait()
            except OSError:
                pass
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    main()
