"""One rehearsal of a release on a field router's root, run from this machine
as a release engineer runs it (demo/simulated-upgrade --root), with the armhf
release build, the simulated router of the armhf build and field routers
laid out by setup/field-router-image from the Debian packages cached in DEBS.

rehearsal.py CASE SOURCE_DIR DEBS_DIR; CASE "debs" only fills the cache. The
builds are those the environment names (VEXO_BUILD_DIR, VEXO_ARMHF_BUILD_DIR,
VEXO_ARMHF_RELEASE_BUILD_DIR, as ctest sets them), else the presets' folders.
"""

import glob
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema

from workstation import report
# A counter file's text, as the router writes it.
from workstation.rehearsal.counter import file_text as stored_counter
from workstation.settings import BuildFolders

CASE, SOURCE, DEBS = sys.argv[1:4]
BUILDS = BuildFolders.found(SOURCE, os.environ)
PACK = os.path.join(BUILDS.host, "upgrade-pack", "upgrade-pack")
DEMO = os.path.join(SOURCE, "demo", "simulated-upgrade")
RELEASE = BUILDS.release
# Virtual routers at once in a cut campaign (ctest counts them).
CUT_JOBS = os.environ.get("VEXO_CUT_JOBS", "3")

# The release: an installer for the router's own ARM shell that changes the
# firmware's files as a release's installer does, with the image's own tools.
INSTALLER = """#!/bin/sh
# Installs release 2.0.0.1.
set -e
printf '2.0.0.1\\n' > /etc/vexo_version
printf 'zadu of the 2.0.0.1 build\\n' > /usr/bin/zadu
mkdir -p /usr/lib/vexo
cp "$1" /usr/lib/vexo/filesystem.db
rm -f /etc/ltib-release /web/config/ifaces-dmz.asp
printf 'installer %s ran on %s\\n' "$0" "$(uname -m)" > /var/log/release-installer.log
"""
# On a Debian root it also gives a file of its own to another group.
DEBIAN_INSTALLER_EXTRA = """touch /var/local/release-notes
chgrp staff /var/local/release-notes
"""
# Installers as power cuts see them, for the router's own shell: one that
# rewrites the version file in place and removes zadu before it writes it
# anew, so that a cut can leave either empty or torn, and zadu missing; and
# one that replaces both durably (a new name, synced, renamed into place, its
# folder synced), so that no cut can.
IN_PLACE_INSTALLER = """#!/bin/sh
printf '2.0.0.1\\n' > /etc/vexo_version
rm /usr/bin/zadu
printf 'zadu of the 2.0.0.1 build\\n' > /usr/bin/zadu
"""
DURABLE_INSTALLER = """#!/bin/sh
set -e
printf '2.0.0.1\\n' > /etc/vexo_version.new
printf 'zadu of the 2.0.0.1 build\\n' > /usr/bin/zadu.new
chmod 755 /usr/bin/zadu.new
sync /etc/vexo_version.new /usr/bin/zadu.new
mv /etc/vexo_version.new /etc/vexo_version
mv /usr/bin/zadu.new /usr/bin/zadu
sync /etc /usr/bin
"""
INSTALLER_FILES = ["/etc/vexo_version", "/usr/bin/zadu"]
# A keyed router's record of the highest security counter it installed.
COUNTER_FILE = "/var/lib/upgrader/security_counter"
INSTALLER_COMMAND = "fs-validator /home/tmp/filesystem.db"
# An installer that is a musl-linked ARM program.
MUSL_INSTALLER = r"""
#include <stdio.h>
int main(int argc, char** argv) {
    FILE* record = fopen("/var/log/release-installer.log", "w");
    if (record == NULL || argc != 2) {
        return 1;
    }
    fprintf(record, "musl installer %s ran with %s\n", argv[0], argv[1]);
    return fclose(record) == 0 ? 0 : 1;
}
"""


# The virtual router's cases: a static program of this machine as the
# installer, which a router's kernel cannot run; and an installer for the
# router's own shell that remounts / with the mount the shell finds, which
# on a static busybox is its own built-in applet.
HOST_INSTALLER = r"""
#include <stdio.h>
int main(void) {
    FILE* record = fopen("/var/log/release-installer.log", "w");
    return record != NULL && fputs("a program of this machine ran\n", record) >= 0 ? 0 : 1;
}
"""
REMOUNTING_INSTALLER = """#!/bin/sh
set -e
mount -o remount,rw /
printf '2.0.0.1\\n' > /etc/vexo_version
printf 'installer %s ran on %s\\n' "$0" "$(uname -m)" > /var/log/release-installer.log
"""
VIRTUAL_KERNEL = "Linux 6.1.0-50-armmp"


class Failure(Exception):
    pass


class Case:
    def __init__(self, work):
        self.work = work
        self.report = ""
        self.status = None

    def fail(self, message):
        raise Failure(message)

    def field_router(self, name, *options):
        path = f"{self.work}/{name}"
        subprocess.run([os.path.join(SOURCE, "setup", "field-router-image"), "--debs", DEBS,
                        *options, path], check=True, stdout=subprocess.DEVNULL)
        return path

    def package(self, installer=INSTALLER, sign_key=None, name="ud1798000000", counter=None,
                database_bytes=None):
        if not os.access(PACK, os.X_OK):
            self.fail(f"{PACK} is missing: build this machine's tree first (setup/test does)")
        folder = f"{self.work}/release-{name}"
        os.makedirs(folder)
        files = {"uImage": "uImage of 2.0.0.1\n", "rootfs.ubi": "rootfs.ubi of 2.0.0.1\n",
                 "manifest": "manifest of 2.0.0.1\n"}
        for file_name, text in files.items():
            with open(f"{folder}/{file_name}", "w", encoding="utf-8") as f:
                f.write(text)
        if isinstance(installer, bytes):
            with open(f"{folder}/fs-validator", "wb") as f:
                f.write(installer)
        else:
            with open(f"{folder}/fs-validator", "w", encoding="utf-8") as f:
                f.write(installer)
        with open(f"{folder}/filesystem.db", "wb") as f:
            f.write(os.urandom(204800))
        if database_bytes is not None:
            os.truncate(f"{folder}/filesystem.db", database_bytes)
        # A package is larger than 20 MiB; the padding stays inside it so
        # that a signature can end the file.
        os.truncate(f"{folder}/rootfs.ubi", 21 << 20)
        out = f"{self.work}/{name}"
        command = [PACK, "-q", "create", out, "--header", "version=1",
                   "--header", "upgradeName=Release 2.0.0.1", "--header", "releaseName=2.0.0.1",
                   "--header", "fileDate=20261220", "--header", "upgradeId=2001"]
        if sign_key:
            command += ["--sign-key", sign_key]
        if counter is not None:
            command += ["--security-counter", str(counter)]
        for file_name in ("uImage", "rootfs.ubi", "manifest", "fs-validator", "filesystem.db"):
            command += ["--file", f"{file_name}={folder}/{file_name}"]
        subprocess.run(command, check=True)
        return out

    def keys(self, name):
        folder = f"{self.work}/keys"
        os.makedirs(folder, mode=0o700, exist_ok=True)
        subprocess.run([PACK, "keygen", f"{folder}/{name}.key", f"{folder}/{name}.pub"], check=True,
                       stdout=subprocess.DEVNULL)
        return f"{folder}/{name}.key", f"{folder}/{name}.pub"

    def rehearse(self, *options, keep=True):
        self.json_path = f"{self.work}/report.json"
        self.kept = f"{self.work}/kept"
        shutil.rmtree(self.kept, ignore_errors=True)
        command = [DEMO, "--no-build", "--json", self.json_path] + (
            ["--keep", self.kept] if keep else []) + list(options)
        done = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL)
        # A router's shell shows a program it cannot run as a script, bytes and all.
        self.status = done.returncode
        self.report = (done.stdout + done.stderr).decode(errors="replace")
        try:
            with open(self.json_path, encoding="utf-8") as f:
                self.document = json.load(f)
        except (OSError, ValueError):
            self.document = None
        if self.document is not None:
            # Every report is the schema's that ships with the rehearsal.
            with open(report.SCHEMA_FILE, encoding="utf-8") as f:
                schema = json.load(f)
            try:
                jsonschema.validate(self.document, schema, cls=jsonschema.Draft202012Validator)
            except jsonschema.ValidationError as error:
                self.fail(f"the JSON report is not the schema's: {error.message} at "
                          f"{'/'.join(str(p) for p in error.absolute_path)}")

    def expect_status(self, status):
        if self.status != status:
            self.fail(f"exit status {self.status}, expected {status}")

    def expect(self, text):
        if text not in self.report:
            self.fail(f"the report lacks: {text}")

    def expect_not(self, text):
        if text in self.report:
            self.fail(f"the report has: {text}")

    def rehearsal(self, n=0):
        if not self.document or self.document.get("schemaVersion") != 2:
            self.fail("no JSON report of schema version 1")
        return self.document["rehearsals"][n]

    def change(self, path, n=0):
        for c in self.rehearsal(n)["changes"]:
            if c["path"] == path:
                return c
        self.fail(f"the JSON report lists no change of {path}")

    def kept_file(self, path, text):
        try:
            with open(self.kept + path, encoding="utf-8", errors="replace") as f:
                found = f.read()
        except OSError:
            found = ""
        if text not in found:
            self.fail(f"{path} in the router lacks: {text}")

    def same_as_release(self):
        for program in ("upgrader/upgrader", "led-flasher/led-flasher"):
            with open(f"{RELEASE}/{program}", "rb") as a, \
                    open(f"{self.kept}/usr/bin/{os.path.basename(program)}", "rb") as b:
                if a.read() != b.read():
                    self.fail(f"the router did not run the armhf release build of {program}")

    def changed_paths(self, n=0):
        return sorted(c["path"] for c in self.rehearsal(n)["changes"])


def contents(path):
    listing = []
    for top, dirs, files in os.walk(path):
        for name in sorted(dirs + files):
            st = os.lstat(os.path.join(top, name))
            listing.append((os.path.join(top, name), st.st_mode, st.st_size, st.st_uid, st.st_gid))
    return sorted(listing)


def upgraded(c, starts_recorded=True, warned=False):
    """Upgraded, the installer started (where the router records starts:
    the virtual router's kernel starts programs itself), with no warning
    unless WARNED."""
    c.expect_status(0)
    c.expect("UPGRADED: the installer succeeded")
    # Its standard error is no terminal: no progress line.
    c.expect_not("\r")
    r = c.rehearsal()
    if (r["outcome"]["kind"], r["outcome"]["exitStatus"]) != ("upgraded", 0):
        c.fail(f"the JSON outcome: {r['outcome']}")
    started = r["installer"]["started"] if starts_recorded else r["installer"]["started"] is None
    if not started or r["startFailures"]:
        c.fail(f"the installer's start: {r['installer']}, failures {r['startFailures']}")
    for harness in ("/lib64", "/usr/lib/x86_64-linux-gnu", "/lib/ld-linux-armhf.so.3"):
        if any(p == harness or p.startswith(harness + "/") for p in c.changed_paths()):
            c.fail(f"the rehearsal's own {harness} is among the changes")
    for supplied in r["supplied"]:
        if supplied["path"] in c.changed_paths():
            c.fail(f"the supplied {supplied['path']} is among the changes")
    if r["installer"]["exitStatus"] != 0:
        c.fail(f"the installer's exit status: {r['installer']}")
    if r["warnings"] and not warned:
        c.fail(f"warnings: {r['warnings']}")
    return r


def case_field_router_image(c):
    """Without DIR, setup/field-router-image makes its root outside the
    source tree, run from there, and says what it made and where."""
    done = subprocess.run([os.path.join(SOURCE, "setup", "field-router-image"), "--debs", DEBS,
                           "--origin", "1.8.8.9"], cwd=SOURCE, capture_output=True, text=True,
                          check=True)
    first = done.stdout.splitlines()[0]
    prefix = "field-router-image: made a small router's root (busybox), on a known 1.8.8.9 " \
             "build of /usr/bin/zadu in "
    if not first.startswith(prefix):
        c.fail(f"it says: {done.stdout!r}")
    root = first[len(prefix):]
    try:
        if not root.startswith("/var/tmp/field-router.") or \
                not os.path.isfile(f"{root}/usr/bin/zadu"):
            c.fail(f"the root it names: {root}")
        if f"./demo/simulated-upgrade --root {root} --package FILE" not in done.stdout:
            c.fail(f"it does not say how to rehearse on it: {done.stdout!r}")
    finally:
        if root.startswith("/var/tmp/field-router."):
            shutil.rmtree(root, ignore_errors=True)


def earlier_report(c):
    """A report of an earlier run where this run's goes."""
    path = f"{c.work}/report.json"
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"rehearsals": [{"outcome": {"kind": "upgraded"}}], "upgraded": true}\n')
    return path


def case_usage_errors(c):
    """A pipeline can rely on the exit status and the JSON: each usage error
    (an option that does not go with another among them) is refused before
    anything runs, with exit status 2, and the earlier report is replaced by
    one that says why; a --json FILE that cannot be written is refused
    before anything runs too."""
    package = c.package()
    image = c.field_router("image")
    cases = (
        (["--package", package, "--sign", "none"], "--sign goes with the sample package"),
        (["--package", package, "--installer-status", "3"],
         "--installer-status goes with the sample package"),
        (["--package", package, "--keyed-router"], "--keyed-router goes with the sample package"),
        (["--package", package, "--origin", "1.8.8.9", "--root", image],
         "--origin and --space: in a rehearsal the image decides"),
        (["--home", "16M"], "--size, --home, --upgrader, --led-flasher and --feeder go with --root"),
        (["--root", image, "--size", "0"], "--size 0: not a size"),
        (["--root", image, "--power-cuts", "--jobs", "2"],
         "--jobs sets the virtual routers of --vm --power-cuts"),
        (["--vm", "--root", image, "--home", "16M"], "--home does not go with --vm"),
        (["--no-such-option"], "unrecognized arguments: --no-such-option"),
        (["--jso", f"{c.work}/other.json"], "unrecognized arguments: --jso"),
    )
    for options, message in cases:
        path = earlier_report(c)
        c.rehearse(*options, keep=False)
        c.expect_status(2)
        c.expect(message)
        c.expect_not("Traceback")
        c.expect_not("Setting up this machine")
        r = c.rehearsal()
        if r["outcome"]["kind"] != "cannot-rehearse" or message not in r["setupError"]:
            c.fail(f"{options}: the JSON report says {c.document}")
    for target, message in ((f"{c.work}/no-such-folder/report.json", "no folder"),
                            (c.work, "a folder, not a file")):
        earlier_report(c)
        done = subprocess.run([DEMO, "--no-build", "--json", target, "--root", image,
                               "--package", package], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        c.status, c.report = done.returncode, done.stdout + done.stderr
        c.expect_status(2)
        c.expect(f"simulated-upgrade: --json {target}: {message}")
        c.expect_not("Rehearsing on")
        c.expect_not("Traceback")


def case_interrupted(c):
    """Ctrl-C on a terminal reaches the rehearsal and its simulated router:
    it ends with exit status 130, without a traceback, nothing of the run
    left (no process, no work folder) and no report, not even an earlier
    one."""
    image = c.field_router("image")
    package = c.package()
    path = earlier_report(c)
    run = subprocess.Popen([DEMO, "--no-build", "--json", path, "--root", image,
                            "--package", package], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           start_new_session=True)
    work = f"/var/tmp/vexo-simulated-upgrade.{run.pid}."
    # Interrupted once the router has been laid out and the run is under way.
    while run.poll() is None and not any(
            os.path.exists(f"{w}/run0/layout.json") for w in glob.glob(work + "*")):
        time.sleep(0.05)
    os.killpg(run.pid, signal.SIGINT)
    out, _ = run.communicate()
    c.status, c.report = run.returncode, out.decode(errors="replace")
    c.expect_status(130)
    c.expect("simulated-upgrade: interrupted")
    c.expect_not("Traceback")
    try:
        os.killpg(run.pid, 0)
        c.fail("a process of the rehearsal is left")
    except ProcessLookupError:
        pass
    if glob.glob(work + "*"):
        c.fail(f"its work folder is left: {glob.glob(work + '*')}")
    if os.path.exists(path):
        c.fail("a report is left")


def case_debs(c):
    for options in ((), ("--shell", "busybox-static"), ("--debian", "--musl")):
        c.field_router("image" + "".join(options), *options)


def case_upgraded_19(c):
    """A directory image of a 1.9 router: upgraded by the release's own
    installer under the router's ARM shell, the image left alone."""
    image = c.field_router("image")
    package = c.package()
    before = contents(image)
    c.rehearse("--root", image, "--package", package)
    upgraded(c)
    c.expect("changed  /etc/vexo_version (file of 8 bytes")
    c.expect("changed  /usr/bin/zadu")
    c.expect("added    /usr/lib/vexo/filesystem.db (file of 204800 bytes")
    c.expect("removed  /etc/ltib-release")
    c.expect("removed  /web/config/ifaces-dmz.asp")
    c.expect("changed  /var/log/messages (file of 0 bytes")
    c.expect("  /usr: 2 added, 0 removed, 1 changed")
    c.expect("after the cleanup:")
    c.kept_file("/var/log/release-installer.log", "installer /home/tmp/fs-validator ran on armv7l")
    c.same_as_release()
    r = c.rehearsal()
    folder = next(f for f in r["folders"] if f["folder"] == "/tmp")
    if (folder["added"], folder["removed"], folder["changed"]) != (2, 1, 0):
        c.fail(f"/tmp's counts: {folder}")
    change = c.change("/etc/vexo_version")
    if change["kind"] != "changed" or change["before"]["size"] != 8 or \
            change["before"]["digest"] == change["after"]["digest"]:
        c.fail(f"the version file's change: {change}")
    usr = [ch["path"] for ch in r["changes"] if ch["path"].startswith("/usr/")]
    if usr[0] != "/usr/lib/vexo/filesystem.db":
        c.fail(f"the largest change of /usr is not listed first: {usr}")
    if contents(image) != before:
        c.fail("the directory image was changed")
    installer_commands(c, r)


def installer_commands(c, r):
    """The installer's own programs, in the one order of the run's
    commands, between the upgrader's stand-ins: the RAM disk unmounted
    and / remounted compressed before the installer, the services' presets
    after it."""
    commands = [(cmd["kind"], cmd["command"]) for cmd in r["commands"]]
    expected = [("stand-in", "umount /tmp/ramdisk/"),
                ("stand-in", "mount -o remount,compr=zlib /"),
                ("program", "/bin/sh -c '/home/tmp/fs-validator /home/tmp/filesystem.db'"),
                ("program", "/bin/sh /home/tmp/fs-validator /home/tmp/filesystem.db"),
                ("program", "/bin/mkdir -p /usr/lib/vexo"),
                ("program", "/bin/cp /home/tmp/filesystem.db /usr/lib/vexo/filesystem.db"),
                ("program", "/bin/rm -f /etc/ltib-release /web/config/ifaces-dmz.asp"),
                ("program", "/bin/uname -m"),
                ("stand-in", "systemctl preset-all")]
    at = [commands.index(e) if e in commands else -1 for e in expected]
    if -1 in at or at != sorted(at):
        c.fail(f"the commands run, in order: {commands}")
    if not any(kind == "program" and command.startswith(r["programs"]["upgrader"])
               for kind, command in commands):
        c.fail(f"the upgrader's start is not among the commands: {commands}")
    c.expect("  umount /tmp/ramdisk/  (stand-in)")
    c.expect("  /bin/mkdir -p /usr/lib/vexo\n")


def on_terminal(c, *options):
    """What a rehearsal shows on a terminal, its standard error: the run
    with its report in a file, standard error on a pseudo-terminal read to
    its end."""
    master, terminal = pty.openpty()
    with open(f"{c.work}/report.txt", "w", encoding="utf-8") as out:
        run = subprocess.Popen([DEMO, "--no-build", "--json", f"{c.work}/report.json", *options],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's last writer has gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    c.status = run.wait()
    with open(f"{c.work}/report.txt", encoding="utf-8") as f:
        c.report = f.read()
    return shown.decode(errors="replace")


def case_progress(c):
    """On a terminal a rehearsal shows its phases as they come, and clears
    the line at its end; with -q it shows nothing (nor when standard error
    is no terminal: upgraded()). The report and the JSON never hold a
    progress line."""
    image = c.field_router("image")
    shown = on_terminal(c, "--root", image)
    c.expect_status(0)
    at = -1
    # Each phase shows, a short one that passed between two looks too.
    for phase in ("set-up: ", "boot: starting the router", "run: ",
                  "reset: the watchdog resets the router", "report: digesting the root after"):
        found = shown.find(phase, at + 1)
        if found < 0:
            c.fail(f"the terminal never showed {phase!r} after the phase before it: {shown!r}")
        at = found
    if not shown.endswith("\r\033[K"):
        c.fail(f"the progress line is not cleared at the end: {shown[-80:]!r}")
    if "\r" in c.report:
        c.fail("the report holds a progress line")
    with open(f"{c.work}/report.json", encoding="utf-8") as f:
        json.load(f)
    quiet = on_terminal(c, "-q", "--root", image)
    c.expect_status(0)
    if quiet:
        c.fail(f"with -q the terminal showed {quiet!r}")


def case_upgraded_1889(c):
    """An xz archive of a router on a known 1.8.8.9 build, with a device
    node, which is skipped."""
    base = c.field_router("base", "--origin", "1.8.8.9")
    os.mknod(f"{base}/dev/null", 0o20666, os.makedev(1, 3))
    archive = f"{c.work}/image.tar.xz"
    subprocess.run(["tar", "-C", base, "-cJf", archive, "--numeric-owner", "."], check=True)
    c.rehearse("--root", archive, "--package", c.package())
    upgraded(c)
    c.expect("device node ./dev/null skipped")
    c.expect("added    /etc/systemd/system/user@example.com (link to /dev/null)")
    c.expect("removed  /etc/systemd/system/default.target")
    c.kept_file("/var/log/release-installer.log", "installer /tmp/fs-validator ran on armv7l")
    if os.path.lexists(f"{c.kept}/dev/null"):
        c.fail("the device node was made")
    if c.rehearsal()["origin"]["zaduBuild"] != "1.8.8.9":
        c.fail(f"origin: {c.rehearsal()['origin']}")


def case_static_busybox(c):
    """A router whose shell is a static busybox: its ARM programs start one
    another through the kernel, and the upgrade goes through; its mount and
    umount applets run past the stand-ins, which the report names."""
    image = c.field_router("image", "--shell", "busybox-static")
    c.rehearse("--root", image, "--package", c.package())
    r = upgraded(c, warned=True)
    warning = ("the image's shell ran mount and umount itself, past the simulator's stand-ins "
               "(built-in applets, on this machine's kernel, not the router's): the verdict "
               "needs --vm")
    if r["warnings"] != [warning]:
        c.fail(f"warnings: {r['warnings']}")
    c.expect(warning)
    c.kept_file("/var/log/release-installer.log", "installer /home/tmp/fs-validator ran on armv7l")
    c.expect_not("Exec format error")


def case_debian_root(c):
    """A root of Debian's own packages: merged /usr, its own loader and
    libraries (coreutils needs libselinux), files of other groups. The
    installer uses the image's coreutils; owners and groups stay."""
    image = c.field_router("image", "--debian")
    c.rehearse("--root", image, "--package", c.package(INSTALLER + DEBIAN_INSTALLER_EXTRA))
    r = upgraded(c)
    c.kept_file("/var/log/release-installer.log", "installer /home/tmp/fs-validator ran on armv7l")
    notes = c.change("/var/local/release-notes")
    if notes["kind"] != "added" or notes["after"]["group"] != 50:
        c.fail(f"the installer's file of group staff: {notes}")
    for path, gid in (("/etc/shadow", 42), ("/var/log/wtmp", 43), ("/var/mail", 8),
                      ("/var/local", 50)):
        st = os.lstat(c.kept + path)
        if st.st_gid != gid:
            c.fail(f"{path} has group {st.st_gid} in the router, not {gid}")
    if not any(s["path"] == "/usr/lib/libcrypto.so.3" for s in r["supplied"]):
        c.fail(f"the upgrader's libcrypto was not supplied: {r['supplied']}")
    c.expect("Supplied by the rehearsal")


def case_musl(c):
    """An installer that is a musl-linked ARM program, on a root that has
    musl's loader beside the C library."""
    image = c.field_router("image", "--debian", "--musl")
    source, program = f"{c.work}/installer.c", f"{c.work}/installer"
    with open(source, "w", encoding="utf-8") as f:
        f.write(MUSL_INSTALLER)
    subprocess.run(["arm-linux-musleabihf-gcc", "-O2", "-o", program, source], check=True)
    with open(program, "rb") as f:
        installer = f.read()
    if b"/lib/ld-musl-armhf.so.1" not in installer:
        c.fail("the installer is not linked with musl")
    c.rehearse("--root", image, "--package", c.package(installer))
    upgraded(c)
    c.kept_file("/var/log/release-installer.log",
                "musl installer /home/tmp/fs-validator ran with /home/tmp/filesystem.db")


def case_missing_library(c):
    """A Debian root without libselinux1: its coreutils cannot start. The
    rehearsal names the program and the library and cannot rehearse; it
    blames nothing on the package."""
    image = c.field_router("image", "--debian", "--without", "libselinux1")
    c.rehearse("--root", image, "--package", c.package())
    c.expect_status(2)
    c.expect("CANNOT REHEARSE: a program of the router could not start")
    c.expect("libselinux.so.1: cannot open shared object file")
    c.expect_not("FAILED: the installer did not succeed")
    r = c.rehearsal()
    if r["outcome"]["kind"] != "cannot-rehearse" or not r["startFailures"]:
        c.fail(f"the outcome: {r['outcome']}, failures {r['startFailures']}")


def case_keyed(c):
    """--key builds the router with the release key: a package it signed is
    accepted, one another key signed is refused, and the report shows the
    state, the key id and the router's verdict."""
    image = c.field_router("image")
    release_key, release_pub = c.keys("release")
    other_key, _ = c.keys("other")
    c.rehearse("--root", image, "--package", c.package(sign_key=release_key), "--key", release_pub,
               keep=False)
    c.expect_status(0)
    r = c.rehearsal()
    signature = r["signature"]
    if signature["state"] != "verified" or signature["router"]["verdict"] != "accepted" or \
            signature["keyId"] not in signature["router"]["keys"]:
        c.fail(f"the signature: {signature}")
    c.expect("the router's verdict: accepted")
    c.rehearse("--root", image, "--package", c.package(sign_key=other_key, name="ud1798000001"),
               "--key", release_pub, keep=False)
    c.expect_status(1)
    c.expect("REFUSED: the router installs only packages signed with its keys (unknown key")
    if c.rehearsal()["signature"]["router"]["verdict"] != "refused":
        c.fail(f"the signature: {c.rehearsal()['signature']}")
    # No key of the check vouches for the other key's counter.
    c.expect("its security counter: 0 (trailer format 2), unverified: no key of the check signed it")
    if c.rehearsal()["signature"]["counterVerified"] is not False:
        c.fail(f"the counter is not marked unverified: {c.rehearsal()['signature']}")


def case_security_counter(c):
    """The report shows the package's security counter, the router's stored
    one before and after the run, and the router's verdict: a first keyed
    installation stores its counter; under a stored 5, a release of 3 is
    refused and one of 7 installed and stored."""
    image = c.field_router("image")
    release_key, release_pub = c.keys("release")
    c.rehearse("--root", image, "--package", c.package(sign_key=release_key, counter=2),
               "--key", release_pub, keep=False)
    c.expect_status(0)
    signature = c.rehearsal()["signature"]
    stored = signature["router"]["storedCounter"]
    if signature["securityCounter"] != 2 or signature["format"] != 2 or \
            stored["before"]["state"] != "missing" or stored["after"] != {"value": 2, "state": "sound"}:
        c.fail(f"the signature: {signature}")
    c.expect("its security counter: 2 (trailer format 2)")
    c.expect(f"the router's security counter: 0, as {COUNTER_FILE} is missing")
    c.expect(f"  after the run: 2 ({COUNTER_FILE})")

    os.makedirs(f"{image}/var/lib/upgrader", exist_ok=True)
    with open(f"{image}{COUNTER_FILE}", "w", encoding="ascii") as f:
        f.write(stored_counter(5))
    c.rehearse("--root", image, "--package",
               c.package(sign_key=release_key, counter=3, name="ud1798000002"),
               "--key", release_pub, keep=False)
    c.expect_status(1)
    c.expect("REFUSED: the router never goes back below the release it last installed "
             "(security counter 3 is below the router's 5)")
    c.expect(f"the router's security counter: 5 ({COUNTER_FILE})")
    router = c.rehearsal()["signature"]["router"]
    if router["verdict"] != "refused" or router["storedCounter"]["after"]["value"] != 5:
        c.fail(f"the router: {router}")

    c.rehearse("--root", image, "--package",
               c.package(sign_key=release_key, counter=7, name="ud1798000003"),
               "--key", release_pub, keep=False)
    c.expect_status(0)
    c.expect(f"  after the run: 7 ({COUNTER_FILE})")
    router = c.rehearsal()["signature"]["router"]
    if router["verdict"] != "accepted" or router["storedCounter"]["before"]["value"] != 5 or \
            router["storedCounter"]["after"] != {"value": 7, "state": "sound"}:
        c.fail(f"the router: {router}")


def case_several_images(c):
    """Two images at once: one report each, one table, the worst status."""
    upgradable = c.field_router("image")
    refused = c.field_router("refused", "--origin", "unknown")
    c.rehearse("--root", upgradable, "--root", refused, "--package", c.package())
    c.expect_status(1)
    c.expect("== Rehearsals ==")
    for line in (f"{upgradable}  1.9.6.2   upgraded  0", f"{refused}  1.9.4.99  refused   1"):
        if not any(" ".join(line.split()) == " ".join(row.split()[:4]) for row in c.report.splitlines()):
            c.fail(f"the table lacks: {line}")
    if [r["outcome"]["exitStatus"] for r in c.document["rehearsals"]] != [0, 1] or \
            c.document["exitStatus"] != 1:
        c.fail("the JSON report's statuses")


def case_too_little_space(c):
    image = c.field_router("image")
    c.rehearse("--root", image, "--package", c.package(), "--size", "48M")
    c.expect_status(1)
    c.expect("REFUSED: less than 50 MiB free on / even after the cleanup")
    if c.rehearsal()["outcome"]["kind"] != "refused":
        c.fail("the JSON outcome")


def setup_refused(c, reason):
    """Cannot rehearse, with the set-up's own reason in the text and in
    setupError."""
    c.expect_status(2)
    c.expect(f"CANNOT REHEARSE: {reason}")
    r = c.rehearsal()
    if r["outcome"]["kind"] != "cannot-rehearse" or reason not in r["setupError"]:
        c.fail(f"the JSON set-up error: {r}")


def case_working_place_too_small(c):
    """A 1.9 router whose /home is a partition of 16 MiB cannot hold a
    database of 21 MiB: refused before the run, saying by how much; the
    package's room is what upgrade-pack info counts."""
    image = c.field_router("image")
    package = c.package(database_bytes=21 << 20)
    info = json.loads(subprocess.run([PACK, "-q", "info", "--json", package], capture_output=True,
                                     text=True, check=True).stdout)
    needed = info["room"]["workingPlace"]
    if needed != (21 << 20) + len(INSTALLER):
        c.fail(f"upgrade-pack info's room: {info['room']}")
    c.rehearse("--root", image, "--package", package, "--home", "16M", keep=False)
    setup_refused(c, "the working place /home/tmp cannot hold the package's installer and "
                     "database: ")
    reason = c.rehearsal()["setupError"]
    free = int(reason.split(": ", 1)[1].split(" ")[0])
    c.expect(f"{free} bytes free, {needed} needed: {needed - free} bytes too few")


def case_no_shell(c):
    """An image without /bin/sh is said to have none."""
    image = c.field_router("image")
    os.unlink(f"{image}/bin/sh")
    c.rehearse("--root", image, "--package", c.package(), keep=False)
    setup_refused(c, "the image has no /bin/sh")


def case_not_valid(c):
    """A signed package with flipped bytes is not valid, with the reader's
    reason, in the signature's state and in the router's verdict."""
    image = c.field_router("image")
    release_key, release_pub = c.keys("release")
    package = c.package(sign_key=release_key)
    with open(package, "r+b") as f:
        f.seek(1 << 20)  # inside the root filesystem's content
        f.write(b"flipped")
    c.rehearse("--root", image, "--package", package, "--key", release_pub, keep=False)
    c.expect_status(1)
    signature = c.rehearsal()["signature"]
    error = signature["error"]
    if signature["state"] != "not valid" or not error or \
            signature["router"]["verdict"] != "not valid":
        c.fail(f"the signature: {signature}")
    c.expect(f"the package: not valid: {error} (checked with")
    c.expect(f"REFUSED: the package is not valid ({error})")
    c.expect_not("not signed")


def case_missing_pkill(c):
    """An image without pkill: every service stop fails as on such a router,
    which the report warns of; --strict cannot rehearse it."""
    image = c.field_router("image")
    os.unlink(f"{image}/usr/bin/pkill")
    package = c.package()
    c.rehearse("--root", image, "--package", package, keep=False)
    c.expect_status(0)
    c.expect("== Warnings: what keeps the rehearsal from being sure (--strict refuses) ==")
    c.expect("the image has no pkill (in /usr/bin, ")
    if not any(w.startswith("the image has no pkill") for w in c.rehearsal()["warnings"]):
        c.fail(f"the JSON warnings: {c.rehearsal()['warnings']}")
    c.rehearse("--root", image, "--package", package, "--strict", keep=False)
    c.expect_status(2)
    c.expect("CANNOT REHEARSE (--strict): the image has no pkill")
    if c.rehearsal()["outcome"]["kind"] != "cannot-rehearse":
        c.fail(f"the JSON outcome: {c.rehearsal()['outcome']}")


def case_wrong_installer(c):
    """A package wrong for the router fails, with the reason: an installer
    for musl's loader, which this glibc root lacks, and an x86-64 installer,
    which this machine would run natively."""
    image = c.field_router("image")
    source = f"{c.work}/installer.c"
    with open(source, "w", encoding="utf-8") as f:
        f.write(MUSL_INSTALLER)
    cases: tuple[tuple[str, list[str], str], ...] = (
        ("arm-linux-musleabihf-gcc", [],
         "FAILED: the package's installer cannot start on this router: /home/tmp/fs-validator "
         "(its loader /lib/ld-musl-armhf.so.1"),
        ("gcc", ["-static"],
         "FAILED: the package's installer is an x86-64 program: a router cannot start it "
         "(Exec format error)"))
    for compiler, options, reason in cases:
        program = f"{c.work}/installer-{compiler}"
        subprocess.run([compiler, "-O2", *options, "-o", program, source], check=True)
        with open(program, "rb") as f:
            installer = f.read()
        c.rehearse("--root", image, "--package", c.package(installer, name=f"ud17980000{len(options)}"),
                   keep=False)
        c.expect_status(1)
        c.expect(reason)
        if c.rehearsal()["outcome"]["kind"] != "failed":
            c.fail(f"the JSON outcome: {c.rehearsal()['outcome']}")


def case_unknown_origin(c):
    """Refused before anything but the run's own markers and log is touched."""
    image = c.field_router("image", "--origin", "unknown")
    c.rehearse("--root", image, "--package", c.package())
    c.expect_status(1)
    c.expect("REFUSED: the router does not run a firmware the upgrade may start from")
    expected = ["/etc/upgrade_started", "/tmp/ramdisk/zadu-wait-during-startup",
                "/tmp/zadu-wait-during-startup", "/var/log/upgrade_log"]
    if c.changed_paths() != expected:
        c.fail(f"changes beyond the run's markers and log: {c.changed_paths()}")
    if not any(n.startswith("ud") for n in os.listdir(f"{c.kept}/tmp/ramdisk")):
        c.fail("the package was removed")
    if c.rehearsal()["installer"]["started"]:
        c.fail("the installer is said to have started")
    c.expect("(the installer did not run)")


def case_power_cuts_in_place(c):
    """--power-cuts on an ARM image: an installer that rewrites files in
    place has its windows listed, each named by the file and the installer's
    command, in the text and in the JSON report."""
    image = c.field_router("image")
    c.rehearse("--root", image, "--package", c.package(IN_PLACE_INSTALLER), "--power-cuts",
               keep=False)
    cuts = power_cuts(c)
    found = {(w["path"], w["kind"], w["model"]) for w in cuts["windows"]}
    expected = {(path, kind, model) for path in INSTALLER_FILES
                for kind, model in (("empty", "A"), ("empty", "B"), ("torn", "B"), ("empty", "C"),
                                    ("torn", "C"))}
    expected |= {("/usr/bin/zadu", "missing", model) for model in ("A", "B", "C")}
    if found != expected:
        c.fail(f"windows {sorted(found)}, expected {sorted(expected)}")
    for w in cuts["windows"]:
        command = "rm /usr/bin/zadu" if w["kind"] == "missing" else INSTALLER_COMMAND
        if w["command"] != command:
            c.fail(f"a window not opened by {command}: {w}")
    c.expect("a power cut leaves one of them empty, torn or missing in 13 windows")
    c.expect("  /etc/vexo_version empty, model A, 1 cut point: from truncate /etc/vexo_version "
             f"to 0 bytes ({INSTALLER_COMMAND}) until write 8 bytes")
    c.expect("  /usr/bin/zadu missing, model A, 1 cut point: from unlink /usr/bin/zadu "
             "(rm /usr/bin/zadu) until create /usr/bin/zadu")


def case_power_cuts_durable(c):
    """--power-cuts on an ARM image: an installer that replaces its files
    durably leaves no window."""
    image = c.field_router("image")
    c.rehearse("--root", image, "--package", c.package(DURABLE_INSTALLER), "--power-cuts",
               keep=False)
    cuts = power_cuts(c)
    if cuts["windows"]:
        c.fail(f"windows of a durable replacement: {cuts['windows']}")
    c.expect("no power cut leaves one of them empty, torn or missing")


def power_cuts(c, starts_recorded=True):
    """The report's power cuts of an upgraded router, the installer's files
    among them, its states explored under the three models."""
    upgraded(c, starts_recorded)
    c.expect("== Power cuts during the installer ==")
    cuts = c.rehearsal()["powerCuts"]
    if not cuts["explored"] or not cuts["replayMatchesKeptRoot"] or \
            cuts["installer"] != INSTALLER_COMMAND or cuts["files"] != INSTALLER_FILES:
        c.fail(f"the explorer's account: {cuts}")
    if [m["model"] for m in cuts["models"]] != ["A", "B", "C"] or \
            not all(m["states"] for m in cuts["models"]):
        c.fail(f"the models explored: {cuts['models']}")
    return cuts


def case_vm_power_cuts_in_place(c):
    """--vm --power-cuts: the models' windows of an installer that rewrites
    its files in place, beside cuts on the virtual router's UBIFS at the
    installer's steps. A settled cut after the truncation or the removal
    finds the file empty or missing, as the models do; no cut finds one
    torn, which B and C allow."""
    image = c.field_router("image")
    c.rehearse("--vm", "--root", image, "--package", c.package(IN_PLACE_INSTALLER),
               "--power-cuts", "--jobs", CUT_JOBS, keep=False)
    cuts = power_cuts(c, starts_recorded=False)
    if len(cuts["windows"]) != 13:
        c.fail(f"the models' windows: {cuts['windows']}")
    found = ubifs_cuts(c, cuts)
    steps = [(s["call"], s["path"]) for s in found["steps"]]
    for step in (("open", "/etc/vexo_version"), ("unlink", "/usr/bin/zadu"),
                 ("open", "/usr/bin/zadu")):
        if step not in steps:
            c.fail(f"the installer's steps lack {step}: {steps}")
    agreement = {(f["path"], f["kind"]): f["agreement"] for f in found["comparison"]}
    expected = {(path, "empty"): "both" for path in INSTALLER_FILES}
    expected |= {(path, "torn"): "model only" for path in INSTALLER_FILES}
    expected[("/usr/bin/zadu", "missing")] = "both"
    if agreement != expected:
        c.fail(f"the comparison: {agreement}, expected {expected}")
    removed = next(s["step"] for s in found["steps"] if s["call"] == "unlink")
    after_removal = [cut["found"] for cut in found["cuts"]
                     if (cut["step"], cut["when"], cut["settle"]) == (removed, "after", True)]
    if after_removal != [[{"path": "/etc/vexo_version", "kind": "empty"},
                          {"path": "/usr/bin/zadu", "kind": "missing"}]]:
        c.fail(f"the settled cut after rm /usr/bin/zadu found: {after_removal}")
    c.expect("== Power cuts during the installer on the virtual router's UBIFS ==")
    c.expect(f"  after step {removed} (unlink /usr/bin/zadu), settled: /etc/vexo_version empty, "
             "/usr/bin/zadu missing")
    c.expect("  /usr/bin/zadu missing: both; models A (1 cut point), B (1 cut point), "
             "C (5 cut points) from rm /usr/bin/zadu; UBIFS at 1 cut: "
             f"after step {removed} settled (rm)")
    c.expect("5 files and kinds: 3 both, 2 model only, 0 UBIFS only")


def case_vm_power_cuts_durable(c):
    """--vm --power-cuts: an installer that replaces its files durably
    leaves no window in the models, and no cut on UBIFS at its steps (its
    fsyncs and renames among them) finds one of them empty, torn or
    missing."""
    image = c.field_router("image")
    c.rehearse("--vm", "--root", image, "--package", c.package(DURABLE_INSTALLER),
               "--power-cuts", "--jobs", CUT_JOBS, keep=False)
    cuts = power_cuts(c, starts_recorded=False)
    found = ubifs_cuts(c, cuts)
    calls = {s["call"] for s in found["steps"]}
    if not {"fsync", "rename"} <= calls:
        c.fail(f"the installer's steps: {found['steps']}")
    if cuts["windows"] or found["comparison"]:
        c.fail(f"windows or findings of a durable replacement: {cuts['windows']}, "
               f"{found['comparison']}")
    c.expect("neither the models nor the cuts on UBIFS leave a file the installer wrote "
             "empty, torn or missing")


def ubifs_cuts(c, cuts):
    """The cuts on UBIFS: before the installer's first step and after each,
    at once and settled, every one reached, the installer's files held to
    the check."""
    found = cuts["ubifs"]
    if not found["ran"] or found["files"] != INSTALLER_FILES:
        c.fail(f"the campaign's account: {found}")
    steps = [s["step"] for s in found["steps"]]
    planned = [(steps[0], "before", settle) for settle in (False, True)]
    planned += [(step, "after", settle) for step in steps for settle in (False, True)]
    made = [(cut["step"], cut["when"], cut["settle"]) for cut in found["cuts"]]
    if sorted(made) != sorted(planned) or not all(cut["reached"] for cut in found["cuts"]):
        c.fail(f"the cuts made: {found['cuts']}, over the installer's steps {found['steps']}")
    return found


def virtual_router(c, n=0):
    """The report names the virtual router, its kernel, flash and stand-ins."""
    router = c.rehearsal(n)["router"]
    if router["kind"] != "virtual" or not router["kernel"].startswith(VIRTUAL_KERNEL):
        c.fail(f"the report's router: {router}")
    c.expect("the virtual router: qemu-system-arm")
    c.expect(f"kernel: {VIRTUAL_KERNEL}")
    c.expect("flash: 268435456 bytes: UBIFS (zlib) on UBI on block2mtd")
    c.expect("the SoC's watchdog register at 0x80056050")
    return router


def case_vm_host_installer(c):
    """In the virtual router a static program of this machine as the
    installer fails as on a router: its kernel cannot run it."""
    image = c.field_router("image")
    source, program = f"{c.work}/installer.c", f"{c.work}/installer"
    with open(source, "w", encoding="utf-8") as f:
        f.write(HOST_INSTALLER)
    subprocess.run(["cc", "-static", "-O2", "-o", program, source], check=True)
    with open(program, "rb") as f:
        installer = f.read()
    c.rehearse("--vm", "--root", image, "--package", c.package(installer))
    c.expect_status(1)
    c.expect("FAILED: ")
    r = c.rehearsal()
    if r["installer"]["succeeded"] is not False or r["outcome"]["kind"] != "failed":
        c.fail(f"the installer: {r['installer']}, outcome {r['outcome']}")
    # The router's own verdict: the upgrader saw the installer fail.
    if not any(line.endswith("Unsuccessful firmware upgrade") for line in r["upgradeLog"]):
        c.fail(f"the router's log does not say the installer failed: {r['upgradeLog']}")
    if "/var/log/release-installer.log" in c.changed_paths():
        c.fail("the program of this machine ran in the router")
    virtual_router(c)


def case_vm_builtin_mount(c):
    """On a static busybox the installer's mount is the shell's own applet:
    in the virtual router its remount acts on the real flash, and under
    set -e the release upgrades the router, as on the field's routers."""
    image = c.field_router("image", "--shell", "busybox-static")
    c.rehearse("--vm", "--root", image, "--package", c.package(REMOUNTING_INSTALLER))
    upgraded(c, starts_recorded=False)
    c.kept_file("/var/log/release-installer.log", "installer /home/tmp/fs-validator ran on armv7l")
    virtual_router(c)


def case_vm_debian_root(c):
    """A Debian root upgrades in the virtual router, the upgrader's
    compression remounts done for real: the report shows the flash's use at
    each, as its kernel gave it, and the files as the next boot reads them."""
    image = c.field_router("image", "--debian")
    c.rehearse("--vm", "--root", image, "--package", c.package(INSTALLER + DEBIAN_INSTALLER_EXTRA))
    upgraded(c, starts_recorded=False)
    c.kept_file("/etc/vexo_version", "2.0.0.1")
    c.kept_file("/var/log/release-installer.log", "installer /home/tmp/fs-validator ran on armv7l")
    uses = virtual_router(c)["flashUse"]
    compressions = [u["options"] for u in uses if u["options"] and "compr=" in u["options"]]
    if not any("compr=none" in o for o in compressions) or "compr=zlib" not in compressions[-1]:
        c.fail(f"the flash's use shows no remount to none and back to zlib: {uses}")
    if uses[-1]["moment"] != "after recovery":
        c.fail(f"the flash's use ends before the next boot's: {uses}")
    free = c.rehearsal()["freeSpace"]
    if free["before"] != uses[0]["free"] or free["end"] != uses[-1]["free"]:
        c.fail(f"the free space {free} is not the flash's {uses}")
    c.expect("compression none")
    # Its kernel starts programs itself: the image's own mount is there as
    # the journaled tool.
    if ("image-tool", "mount -o remount,compr=none /") not in [
            (cmd["kind"], cmd["command"]) for cmd in c.rehearsal()["commands"]]:
        c.fail(f"the commands run: {c.rehearsal()['commands']}")


def bad_image(c, image, message):
    """A clear error, exit status 2, nothing outside the simulated router
    touched, and no earlier report left saying otherwise."""
    with open(f"{c.work}/report.json", "w", encoding="utf-8") as f:
        f.write('{"rehearsals": [{"outcome": {"kind": "upgraded"}}], "upgraded": true}\n')
    c.rehearse("--root", image, "--package", c.package())
    c.expect_status(2)
    c.expect(message)
    if os.listdir(f"{c.work}/host"):
        c.fail(f"the image reached the host: {os.listdir(c.work + '/host')}")
    if c.document is not None and c.rehearsal()["outcome"]["kind"] != "cannot-rehearse":
        c.fail(f"the JSON report says: {c.document}")


def archive_with(c, *entries):
    """An archive of a 1.9 router with extra members appended in order:
    ("link", NAME, TARGET) or ("file", NAME)."""
    base = c.field_router("base")
    archive = f"{c.work}/image.tar"
    subprocess.run(["tar", "-C", base, "-cf", archive, "--numeric-owner", "."], check=True)
    for n, entry in enumerate(entries):
        stage = f"{c.work}/stage{n}"
        os.makedirs(os.path.join(stage, os.path.dirname(entry[1])))
        if entry[0] == "link":
            os.symlink(entry[2], f"{stage}/{entry[1]}")
        else:
            with open(f"{stage}/{entry[1]}", "w", encoding="utf-8") as f:
                f.write("planted\n")
        subprocess.run(["tar", "-C", stage, "-rf", archive, "--numeric-owner", f"./{entry[1]}"],
                       check=True)
    return archive


def bad_images(c):
    host = f"{c.work}/host"
    os.mkdir(host)
    climb = "../" * 10 + host.lstrip("/")
    if CASE == "missing-image":
        return f"{c.work}/no-such-image", "no such file or directory"
    if CASE == "not-an-archive":
        with open(f"{c.work}/notes.txt", "w", encoding="utf-8") as f:
            f.write("not a root filesystem\n")
        return f"{c.work}/notes.txt", "not a tar archive"
    if CASE == "device-node-image":
        return "/dev/null", "neither a directory nor an archive file"
    if CASE == "link-outside":
        return (archive_with(c, ("link", "etc/escape", climb), ("file", "etc/escape/planted")),
                f"link ./etc/escape -> {climb} points outside the image")
    if CASE == "absolute-link-through":
        return (archive_with(c, ("link", "etc/escape", host), ("file", "etc/escape/planted")),
                "member ./etc/escape/planted lies below the link etc/escape")
    if CASE == "oversize-sparse":
        # 64 GiB of holes in a root of 256M: refused before anything is read
        # for a digest.
        base = c.field_router("base")
        with open(f"{base}/var/log/hole", "wb") as hole:
            hole.truncate(64 << 30)
        archive = f"{c.work}/image.tar.xz"
        subprocess.run(["tar", "-C", base, "-S", "-cJf", archive, "--numeric-owner", "."], check=True)
        return archive, "more than the root filesystem's 268435456 bytes (--size)"
    c.fail("no such case")


CASES = {
    "debs": case_debs, "upgraded-1.9": case_upgraded_19, "upgraded-1.8.8.9": case_upgraded_1889,
    "static-busybox": case_static_busybox, "debian-root": case_debian_root, "musl": case_musl,
    "missing-library": case_missing_library, "keyed": case_keyed,
    "security-counter": case_security_counter,
    "several-images": case_several_images, "too-little-space": case_too_little_space,
    "unknown-origin": case_unknown_origin, "working-place-too-small": case_working_place_too_small,
    "no-shell": case_no_shell, "not-valid": case_not_valid, "missing-pkill": case_missing_pkill,
    "wrong-installer": case_wrong_installer, "usage-errors": case_usage_errors, "interrupted": case_interrupted, "field-router-image": case_field_router_image, "power-cuts-in-place": case_power_cuts_in_place,
    "power-cuts-durable": case_power_cuts_durable, "progress": case_progress,
    "vm-host-installer": case_vm_host_installer, "vm-builtin-mount": case_vm_builtin_mount,
    "vm-debian-root": case_vm_debian_root, "vm-power-cuts-in-place": case_vm_power_cuts_in_place,
    "vm-power-cuts-durable": case_vm_power_cuts_durable,
}
BAD_IMAGES = ("missing-image", "not-an-archive", "device-node-image", "link-outside",
              "absolute-link-through", "oversize-sparse")


def main():
    work = tempfile.mkdtemp(prefix="vexo-rehearsal-test.", dir="/var/tmp")
    c = Case(work)
    try:
        if CASE in BAD_IMAGES:
            bad_image(c, *bad_images(c))
        elif CASE in CASES:
            CASES[CASE](c)
        else:
            c.fail("no such case")
    except Failure as failure:
        print(f"FAIL ({CASE}): {failure}", file=sys.stderr)
        if c.report:
            print("--- report:\n" + c.report, file=sys.stderr)
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"PASS ({CASE})")


if __name__ == "__main__":
    main()
