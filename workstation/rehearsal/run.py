"""A simulated upgrade, and the rehearsal of a release on field routers' roots.

Run through demo/simulated-upgrade (python3 -m workstation.rehearsal.run;
see its --help and docs/simulated-upgrade.md). It sets this machine up and builds, makes a key
pair and a sample package with upgrade-pack, lays out a simulated router and
runs the real upgrader in it (with the stand-in watchdog feeder and the real
led-flasher) until the simulated watchdog resets the router, then prints what
a field engineer wants to see. Nothing outside the simulated router is
touched but a work folder under /var/tmp.

With --root IMAGE it rehearses a release on a copy of a field router's root
instead, each --root in a simulated router of its own, in parallel up to the
number of cores: the image's own shell, tools, loader and libraries, the
router's armhf build of upgrader and led-flasher and the package's own
installer. Exit status: 0 upgraded, 1 not upgraded, 2 cannot rehearse (a
usage or set-up error, or a program of the router that could not start); with
several images the worst of them.

With --vm the router is the virtual router (simrouter --vm): the router's
ARM programs on Debian's armhf kernel in qemu-system-arm, the root on UBIFS
on emulated flash; the sample router is then a field router's root
(setup/field-router-image) with the sample firmware laid out on it.
"""

import argparse
import concurrent.futures
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable, NoReturn, Optional

import workstation
from workstation import events, report, serialised, tree
from workstation.events import Layout
from workstation.rehearsal import (build, counter, elf, hooks, outcome, package, powercuts, ubifs,
                                   watchdog)
from workstation.rehearsal.hooks import RUNNING_STEP, SETUP_ERROR
from workstation.settings import BuildFolders, Program, Programs, RehearsalSettings, SampleRouter
from workstation.simrouter.launcher import byte_count, positive
from workstation.simrouter import image, rootpath
from workstation.vm import cuts as vm_cuts
from workstation.vm import machine as vm_machine

# The source tree that holds the workstation package, the set-up and the builds.
SOURCE = os.path.dirname(os.path.dirname(os.path.realpath(workstation.__file__)))
WORK_PREFIX = "/var/tmp/vexo-simulated-upgrade."
HOOKS = "workstation.rehearsal.hooks"
PYTHON = "/usr/bin/python3"
WATCHDOG_RESET = 124
INSTALLERS = ("/home/tmp/fs-validator", "/tmp/fs-validator")
ORIGIN_KINDS = ("1.8.8.9", "1.9-version", "1.9-digest", "none")
SPACE_LEVELS = ("plenty", "low", "none")
SIGN_KINDS = ("demo-key", "other-key", "none")
# The branch of the origin builds on which the upgrader works in /tmp.
TMP_WORKING_BRANCH = "1.8.8.9"
REHEARSAL_ONLY = ("size", "home", "upgrader", "led_flasher", "feeder")
# What only the virtual router does for real.
SIMULATED_MOUNT = report.StandIn("mount and umount (remounts of the flash)",
                                 "recording stand-ins in /sim/bin")


# Options of the sample package alone, refused with --package.
SAMPLE_PACKAGE_ONLY = (("installer_status", "--installer-status"), ("sign", "--sign"),
                       ("keyed_router", "--keyed-router"))
# How the journal shows the upgrader's remount of / through the stand-in.
REMOUNT_COMMAND = "mount -o remount,"
UNMOUNT_COMMAND = "umount /tmp/ramdisk/"
RAMDISK_PASSED_OVER = "Passing over /tmp/ramdisk/"
INTERRUPTED = 130  # as a shell reports a program ended by Ctrl-C
# How long the simulated routers have to end after Ctrl-C, which reaches
# them too on a terminal, before they are told to.
STOP_GRACE_SECONDS = 2.0


class Parser(argparse.ArgumentParser):
    """The command line's parser, whose usage errors end the run as the
    rehearsal's other errors do (FAILED(message))."""

    def __init__(self, failed: Callable[[str], NoReturn], **kwargs: Any) -> None:
        super().__init__(allow_abbrev=False, **kwargs)
        self.failed = failed

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.failed(message)


def json_option(argv: list[str]) -> Optional[str]:
    """--json's FILE, found before the options are read, so that a usage
    error removes an earlier report too."""
    for i, arg in enumerate(argv):
        if arg == "--json" and i + 1 < len(argv):
            return argv[i + 1]
        if arg.startswith("--json="):
            return arg[len("--json="):]
    return None


def prepare_json(path: str) -> Optional[str]:
    """Removes an earlier report at PATH and tries that a new one can be
    written there; what is wrong, or None."""
    if os.path.isdir(path) and not os.path.islink(path):
        return f"--json {path}: a folder, not a file"
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        return f"--json {path}: no folder {folder}"
    try:
        if os.path.lexists(path):
            os.unlink(path)  # never an earlier run's report for this one
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        os.unlink(path)
    except OSError as error:
        return f"--json {path}: {error.strerror}"
    return None


def parse_arguments(argv, failed: Callable[[str], NoReturn]):
    parser = Parser(
        failed, prog="demo/simulated-upgrade", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="A simulated upgrade inside a simulated router; with --root, the rehearsal "
                    "of a release on field routers' roots (exit status 0 upgraded, 1 not "
                    "upgraded, 2 cannot rehearse; with several the worst).")
    add = parser.add_argument
    add("--origin", choices=ORIGIN_KINDS,
        help="firmware the sample router runs: 1.8.8.9 (known 1.8.8.9 build of /usr/bin/zadu), "
             "1.9-version (/etc/vexo_version names 1.9.5.0; the default), 1.9-digest (known 1.9 "
             "build), none")
    add("--space", choices=SPACE_LEVELS,
        help="free space on the sample router's /: plenty (the default), low (enough, but below "
             "150 MiB: written with zlib compression), none (below 50 MiB even after the cleanup)")
    add("--installer-status", type=int, metavar="N",
        help="exit status of the sample installer (default 0: success)")
    add("--package", metavar="FILE",
        help="upload FILE instead of the sample package (a release engineer's package)")
    add("--sign", choices=SIGN_KINDS,
        help="how the sample package is signed: demo-key (the default: with the key pair this run "
             "makes), other-key (with a second key the router does not know), none")
    add("--key", action="append", default=[], metavar="PUBLIC",
        help="build the router with this public key (repeatable; UPGRADER_PACKAGE_KEYS), so that "
             "it installs only what one of its keys signed, and check the package with them")
    add("--keyed-router", action="store_true",
        help="build the router with this run's demo public key, as --key would")
    add("--no-reset", action="store_true",
        help="leave the watchdog off, so the run returns and its exit status shows")
    add("--keep", metavar="DIR", help="keep the simulated root in DIR for inspection (with several "
                                      "--root, each in DIR/N-NAME)")
    add("--root", action="append", default=[], metavar="IMAGE",
        help="rehearse on a copy of this field router's root: a directory (copied, never changed) "
             "or a tar archive (plain, gzip or xz); repeatable, rehearsed in parallel")
    add("--size", metavar="BYTES", default="256M",
        help="size of the router's root filesystem (default 256M, the router's flash; k m g)")
    add("--home", metavar="BYTES",
        help="put the router's /home on a filesystem of its own of this size, as on routers "
             "whose /home is a flash partition of its own (k m g)")
    add("--upgrader", metavar="PATH", help="where in the image the upgrader goes (default: where "
                                           "the image has one, else /usr/bin/upgrader)")
    add("--led-flasher", metavar="PATH", help="the same for led-flasher")
    add("--feeder", metavar="PATH", help="the image's own watchdog feeder instead of the stand-in")
    add("--power-cuts", action="store_true",
        help="record the run and list every window in which a power cut leaves a file that "
             "the installer wrote empty, torn or missing (the crash-state explorer); with --vm, "
             "cut the virtual router's power at the installer's steps too, and set what each "
             "cut left on UBIFS beside those windows")
    add("--strict", action="store_true",
        help="cannot rehearse (exit status 2) where the report has a warning: what keeps the "
             "rehearsal from being sure, such as a tool the run needs that the image lacks")
    add("--vm", action="store_true",
        help="run the router in the virtual router: its ARM programs on Debian's armhf kernel in "
             "qemu-system-arm, the root on UBIFS on emulated flash (simrouter --vm)")
    add("--jobs", type=positive, metavar="J",
        help="with --vm --power-cuts: virtual routers at once in the cut campaign (default: half "
             "the processors, at most 8)")
    add("--json", metavar="FILE", help="write the report as JSON to FILE too")
    add("--no-build", action="store_true", help="use the builds as they are: no set-up, no build")
    add("-q", "--quiet", action="store_true",
        help="no progress line on the terminal (there is none when standard error is no terminal)")
    args = parser.parse_args(argv)
    given = [o for o in REHEARSAL_ONLY if parser.get_default(o) != getattr(args, o)]
    if not args.root and given and not (args.vm and given == ["size"]):
        parser.error("--size, --home, --upgrader, --led-flasher and --feeder go with --root")
    if args.jobs and not (args.vm and args.power_cuts):
        parser.error("--jobs sets the virtual routers of --vm --power-cuts")
    if args.vm and args.home:
        parser.error("--home does not go with --vm: the virtual router's root is one UBIFS volume")
    if args.root and (args.origin or args.space):
        parser.error("--origin and --space: in a rehearsal the image decides")
    if args.package:
        for name, option in SAMPLE_PACKAGE_ONLY:
            if getattr(args, name):
                parser.error(f"{option} goes with the sample package, not with --package "
                             "(give --key PUBLIC for the release's key)")
    for path in (args.upgrader, args.led_flasher, args.feeder):
        if path and not path.startswith("/"):
            parser.error(f"{path}: a path in the router is absolute")
    for option, size in (("--size", args.size), ("--home", args.home)):
        try:
            if size is not None:
                byte_count(size)
        except argparse.ArgumentTypeError:
            parser.error(f"{option} {size}: not a size")
    args.origin = args.origin or "1.9-version"
    args.space = args.space or "plenty"
    args.installer_status = args.installer_status or 0
    args.sign = args.sign or "demo-key"
    return args


class Ticker:
    """On a terminal, a line that says how far every rehearsal has come,
    redrawn when a step changes and every second; never with --quiet."""

    POLL_SECONDS = 0.2

    def __init__(self, quiet=False):
        self.terminal = sys.stderr.isatty() and not quiet
        self.steps = {}
        self.started = time.monotonic()
        self.stop = threading.Event()
        self.thread = None

    def __enter__(self):
        if self.terminal:
            self.thread = threading.Thread(target=self._show, daemon=True)
            self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        if self.thread:
            self.thread.join()
            print("\r\033[K", end="", file=sys.stderr, flush=True)

    def _show(self):
        shown = ""
        # The phase of each rehearsal shown last, by its place in its phases.
        seen: dict[str, int] = {}
        # Once more when told to stop: a last step shorter than a poll shows too.
        while True:
            stopping = self.stop.wait(self.POLL_SECONDS)
            seconds = int(time.monotonic() - self.started)
            reached = {name: phases() for name, phases in list(self.steps.items())}
            # A phase that came and went between two looks still shows once.
            at = {name: min(seen.get(name, 0), len(lines) - 1) for name, lines in reached.items()}
            frames = []
            for name, lines in reached.items():
                while at[name] < len(lines) - 1:
                    frames.append({other: reached[other][i] for other, i in at.items()})
                    at[name] += 1
            frames.append({name: lines[-1] for name, lines in reached.items()})
            seen = at
            width = shutil.get_terminal_size().columns - 1
            for frame in frames:
                steps = "; ".join(f"{name}: {step}" for name, step in frame.items())
                line = f"\r  {seconds} s, {steps}"[:width] + "\033[K"
                if line != shown:
                    print(line, end="", file=sys.stderr, flush=True)
                    shown = line
            if stopping:
                return


def last_line(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return ""
    return lines[-1] if lines else ""


def read_lines(path):
    if path is None:
        return []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def kept_file(root, path):
    """A regular file of the kept root as the router saw it, or None."""
    at = rootpath.host_path(root, path)
    return at if os.path.isfile(at) and not os.path.islink(at) else None


def remove_stale_work():
    for path in glob.glob(WORK_PREFIX + "*"):
        pid = path[len(WORK_PREFIX):].split(".")[0]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            shutil.rmtree(path, ignore_errors=True)


# The steps of a rehearsal's progress file that begin its report.
EXPLORING = "exploring power cuts during the installer"
# The folder of the run beside a cut campaign, recorded for the models.
MODEL_RUN = "model"
# The most cuts of a campaign over the installer's steps: two at each of
# 31 steps, and two before the first.
VM_CUTS = 64
REPORT_STEPS = ("digesting the root after", EXPLORING)
SIMROUTER_PREFIX = "simrouter: "
WATCHDOG_COUNT_SET = SIMROUTER_PREFIX + "watchdog count set"


class Run:
    """One simulated router: the sample router (IMAGE None) or a rehearsal
    on an image."""

    def __init__(self, common, image_path, index, work, beside_of: Optional["Run"] = None):
        self.c, self.image, self.index, self.work = common, image_path, index, work
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.name = os.path.basename(image_path.rstrip("/")) if image_path else "sample router"
        self.progress = f"{work}/progress"
        args = common["args"]
        # With --vm --power-cuts the virtual router's run is a cut campaign,
        # and beside it the same upgrade runs recorded in the simulated
        # router, for the explorer's models.
        self.vm = args.vm and beside_of is None
        self.recorded = args.power_cuts and not self.vm
        self.beside = Run(common, image_path, index, f"{work}/{MODEL_RUN}", self) \
            if self.vm and args.power_cuts else None
        if beside_of:
            self.root = f"{work}/root"
        elif args.keep and len(args.root) > 1:
            self.root = os.path.join(os.path.abspath(args.keep), f"{index + 1}-{self.name}")
        elif args.keep:
            self.root = os.path.abspath(args.keep)
        else:
            self.root = f"{work}/root"

    def phases(self):
        """The phases the rehearsal has reached, in order, each as it stands
        now: set-up (the router laid out), boot (the router starting the
        upgrader), run (the upgrade, with the console's last line), reset
        (the watchdog's count is written and runs out), report (what the run
        changed)."""
        steps = read_lines(self.progress) or ["starting"]
        if RUNNING_STEP not in steps:
            return [f"set-up: {steps[-1]}"]
        running = steps.index(RUNNING_STEP)
        reached = [f"set-up: {steps[running - 1] if running else 'starting'}",
                   "boot: starting the router"]
        console = read_lines(f"{self.work}/console")
        if console:
            reached.append("run: " + console[-1].strip()[:50])
        if any(line.startswith(WATCHDOG_COUNT_SET) for line in console):
            reached.append("reset: the watchdog resets the router")
        if steps[-1] != RUNNING_STEP:
            phase = "report" if steps[-1].startswith(REPORT_STEPS) else "set-up"
            reached.append(f"{phase}: {steps[-1]}")
        return reached

    def settings(self):
        args, c = self.c["args"], self.c
        sample = None
        if self.image is None:
            zadu, version = c["origin"]
            sample = SampleRouter(zadu, version, args.space)
        return RehearsalSettings(
            work=self.work, upload=c["upload"], arch=c["arch"], sample=sample,
            progress=self.progress, feeder=args.feeder, power_cuts=self.recorded, vm=self.vm,
            programs=Programs(Program(c["upgrader"], args.upgrader),
                              Program(c["flasher"], args.led_flasher)),
            room=c["room"] if self.image else None,
            tmp_working_builds=[sha1 for sha1, branch in c["origin_builds"].items()
                                if branch == TMP_WORKING_BRANCH])

    def simrouter_command(self):
        args = self.c["args"]
        for step in ("setup", "after"):
            with open(f"{self.work}/{step}", "w", encoding="utf-8") as f:
                f.write(f'PYTHONPATH="{SOURCE}" exec {PYTHON} -B -P -m {HOOKS} {step} "{self.work}"\n')
        command = [self.c["simrouter"], "--time", self.c["start"], "--rate", "10",
                   "--keep", self.root, "--progress", self.progress,
                   "--setup", f"{self.work}/setup", "--after", f"{self.work}/after"]
        if not args.no_reset:
            command.append("--watchdog")
        if self.recorded:
            command.append("--strace")
        image_path = self.image or (self.c["sample_image"] if args.vm else None)
        if self.vm:
            command.append("--vm")
            if args.power_cuts:
                command += ["--power-cuts", str(VM_CUTS), "--installer-steps",
                            "--jobs", str(args.jobs or vm_cuts.default_jobs())]
        if image_path:
            # The package's installer runs as root does on the router.
            command += ["--image", image_path, "--size", args.size, "--root-powers"]
            if args.home:
                command += ["--ext4-home", args.home]
        else:
            # /home is ext4, which keeps the working directory's compression
            # attribute.
            command += ["--ext4-home", "256M"]
        return command + ["--", "/bin/sh", "/sim/run"]

    def start(self) -> bool:
        """Starts the simulated router; False once the rehearsal is being
        stopped."""
        os.makedirs(self.work)
        serialised.write(f"{self.work}/settings.json", self.settings())
        self.began = time.monotonic()
        with open(f"{self.work}/console", "wb") as console:
            with self.lock:
                if self.stopping.is_set():
                    return False
                self.process = subprocess.Popen(self.simrouter_command(), stdin=subprocess.DEVNULL,
                                                stdout=console, stderr=subprocess.STDOUT)
        return True

    def wait(self) -> int:
        assert self.process is not None
        status = self.process.wait()
        self.duration = time.monotonic() - self.began
        return status

    def rehearse(self) -> Optional[report.Result]:
        """The run's report; None once the rehearsal is being stopped."""
        if not self.start():
            return None
        if self.beside:
            self.beside.start()
        status = self.wait()
        if self.beside and self.beside.process:
            self.beside.wait()
        return None if self.stopping.is_set() else self.model(status)

    def stop(self) -> None:
        """Ends the simulated router, which ends everything in it, and the
        one beside it."""
        with self.lock:
            self.stopping.set()
            process = self.process
        if self.beside:
            self.beside.stop()
        if process is None:
            return
        try:
            process.wait(STOP_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            process.terminate()
            process.wait()

    def setup_failure(self, console: list[str]) -> report.SetupFailure:
        """Why: the set-up's own reason, else the simulated router's last
        word (its message, or the error that ended a step)."""
        said = [line.strip() for line in console if line.strip()]
        reason = last_line(f"{self.work}/{SETUP_ERROR}") or (
            said[-1].removeprefix(SIMROUTER_PREFIX) if said
            else "the simulated router could not be laid out")
        text = "CANNOT REHEARSE: " + reason
        return report.SetupFailure(
            image=self.image, setup_error=reason, console=console,
            outcome=report.Outcome("cannot-rehearse", outcome.CANNOT_REHEARSE, text),
            origin=report.Origin(None, None, "?"), duration_seconds=self.duration)

    def model(self, status: int) -> report.Result:
        c = self.c
        console = read_lines(f"{self.work}/console")
        layout_file, after_file = f"{self.work}/layout.json", f"{self.work}/after.json"
        if not (os.path.isfile(layout_file) and os.path.isfile(after_file)):
            return self.setup_failure(console)
        layout = serialised.read(Layout, layout_file)
        before = serialised.read_value(dict[str, tree.Entry], f"{self.work}/before.json")
        after = serialised.read_value(dict[str, tree.Entry], after_file)
        root = self.root
        campaign = self.campaign() if self.beside else None
        if campaign:
            # The campaign's status is its own; the command's is the
            # recording run's.
            status = campaign.status
        log = read_lines(kept_file(root, "/var/log/upgrade_log"))
        working = read_lines(kept_file(root, "/tmp/upgrade_log"))
        run_events = events.this_run(log + working)
        records = events.command_records(read_lines(kept_file(root, "/sim/commands")))
        starts = events.program_starts(records)
        # A loader names a program as it was started; the start records
        # give its path.
        paths = {s.argv[0]: s.path for s in starts if s.argv and s.argv[0] != s.path}
        failures = [events.StartFailure(paths.get(f.program, f.program), f.reason)
                    for f in events.console_start_failures(console)]
        failures += events.recorded_start_failures(
            read_lines(kept_file(root, "/sim/start-failures")))
        failures = list(dict.fromkeys(failures))
        decided = outcome.decide(run_events, failures, INSTALLERS)
        foreign = c["foreign_installer"]
        if foreign and outcome.reached_installer(run_events) and decided.kind != "cannot-rehearse":
            # This machine would run it natively; the router's kernel cannot.
            decided = report.Outcome("failed", outcome.NOT_UPGRADED,
                                     f"FAILED: the package's installer is {foreign}: a router "
                                     "cannot start it (Exec format error)")
        warnings = [f"the image has no {tool} (in {', '.join(hooks.PROGRAM_FOLDERS)}): every "
                    f"command of the run that uses it fails, as on such a router"
                    for tool in layout.missing_tools]
        journal = read_lines(kept_file(root, "/sim/journal"))
        if not c["args"].vm:  # the virtual router's kernel and flash are real
            warnings += past_stand_ins(run_events, journal)
        if c["args"].strict and warnings and decided.kind != "cannot-rehearse":
            decided = report.Outcome("cannot-rehearse", outcome.CANNOT_REHEARSE,
                                     f"CANNOT REHEARSE (--strict): {warnings[0]}"
                                     + (f", and {len(warnings) - 1} more warnings"
                                        if len(warnings) > 1 else ""))

        started_as, command = None, None
        for s in starts:
            found = [a for a in [s.path] + s.argv[1:3] if a in INSTALLERS]
            if found:
                started_as = s.argv
                command = f"{found[0]} {os.path.dirname(found[0])}/filesystem.db"
                break
        record = read_lines(kept_file(root, package.SAMPLE_INSTALLER_RECORD))
        reached = outcome.reached_installer(run_events)
        starts_recorded = c["arch"] == "armhf" and not c["args"].vm
        started: Optional[bool]
        if record or started_as:
            started = True
        elif starts_recorded:
            started = False
        else:
            # No start records: this machine's programs, or the virtual
            # router's, whose kernel starts them itself.
            started = None

        grouped = tree.by_folder(tree.changes(before, after))
        keyed = bool(c["router_keys"])
        verdict, reason = outcome.signature_verdict(run_events, keyed)
        if status == WATCHDOG_RESET:
            would = 1 if outcome.package_read(run_events) else 0
            ending = ("the watchdog reset the router during the run's final sleep, so the run "
                      f"never exited (it would have exited {would})")
        else:
            ending = f"the upgrader exited with status {status}"
        leds = read_lines(kept_file(root, "/sim/leds"))
        mem = kept_file(root, "/sim/mem")
        count = watchdog.count(mem) if mem else None
        cuts = self.power_cuts(campaign, before, after)
        router = router_description(root, c["arch"], c["args"].size)
        free_before, free_end = layout.free_before, int(read_lines(f"{self.work}/free-end")[0])
        if router.flash_use:
            # The flash's own figures, as the router's kernel gave them.
            free_before, free_end = router.flash_use[0].free, router.flash_use[-1].free
        signature = c["signature"]
        stored_after = counter.read_router(lambda path: rootpath.host_path(root, path, False))
        return report.Rehearsal(
            image=self.image,
            package=report.PackageNote(c["package_path"], c["package_note"]),
            arch=c["arch"],
            router=router,
            programs=report.RouterPrograms(layout.upgrader, layout.led_flasher, layout.feeder),
            supplied=layout.supplied,
            origin=self.origin(layout),
            signature=report.Signature(
                state=signature["state"], error=signature["error"], key_id=signature["keyId"],
                security_counter=signature["securityCounter"],
                counter_verified=(signature["state"] == "verified"
                                  if signature["format"] is not None else None),
                format=signature["format"],
                checked_with=c["check_ids"],
                router=report.RouterVerdict(
                    keys=c["router_keys"], verdict=verdict, reason=reason,
                    stored_counter=report.StoredCounters(layout.security_counter, stored_after))),
            installer=report.Installer(
                command=command, started=started, started_as=started_as, reached=reached,
                succeeded=decided.kind == "upgraded" if reached else None,
                exit_status=installer_status(
                    events.system_calls(read_lines(kept_file(root, "/sim/system")))),
                record=record),
            power_cuts=cuts,
            start_failures=failures,
            warnings=warnings,
            outcome=decided,
            run=report.RunEnding(status, status == WATCHDOG_RESET, ending),
            free_space=report.FreeSpace(free_before, outcome.free_after_cleanup(run_events),
                                        free_end),
            folders=[folder for folder, _ in grouped],
            changes=[change for _, items in grouped for change in items],
            upgrade_log=log,
            working_log=working,
            commands=commands_run(records, starts_recorded),
            syslog=read_lines(kept_file(root, "/sim/syslog")),
            console=console,
            leds=report.Leds(
                writes=len(leds),
                status_green=sum(':green:status/brightness "127' in w for w in leds),
                status_red=sum(':red:status/brightness "127' in w for w in leds),
                failed=sum(1 for w in leds if w.rsplit(" ", 1)[-1].startswith("-")),
                first_cycle=leds[:report.LED_CYCLE_WRITES]),
            watchdog=report.Watchdog(
                count_ms=count, firmware_count_ms=watchdog.FIRMWARE_COUNT_MS,
                notes=[line for line in console if line.startswith("simrouter: watchdog")],
                feeder=read_lines(kept_file(root, "/sim/watchdog-feeder.log"))),
            kept=self.root if self.c["args"].keep else None,
            duration_seconds=self.duration)

    def campaign(self) -> Optional[vm_cuts.Campaign]:
        """The cut campaign's account, as the virtual router left it."""
        found = kept_file(self.root, "/" + vm_cuts.CAMPAIGN_JSON)
        return serialised.read(vm_cuts.Campaign, found) if found else None

    def power_cuts(self, campaign: Optional[vm_cuts.Campaign], before: dict[str, tree.Entry],
                   after: dict[str, tree.Entry]) -> Optional[report.PowerCuts]:
        """With --power-cuts, the explorer's windows of the run recorded
        here, or with --vm of the run beside the campaign, and then what the
        campaign's cuts found on UBIFS."""
        if not self.c["args"].power_cuts:
            return None
        with open(self.progress, "a", encoding="utf-8") as f:
            f.write(EXPLORING + "\n")
        recorded = self.beside or self
        if not os.path.isfile(f"{recorded.work}/after.json"):
            failure = recorded.setup_failure(read_lines(f"{recorded.work}/console"))
            error = f"the run recorded in the simulated router failed: {failure.setup_error}"
            cuts = report.PowerCuts(explored=False, error=error, installer=None, files=[],
                                    replay_matches_kept_root=None, differences=[], models=[],
                                    windows=[])
            whole: set[str] = set()
        else:
            cuts, whole = powercuts.explore(recorded.root)
        if self.beside:
            cuts.ubifs = self.ubifs_cuts(campaign, before, after, cuts.windows, whole)
        return cuts

    def ubifs_cuts(self, campaign: Optional[vm_cuts.Campaign], before: dict[str, tree.Entry],
                   after: dict[str, tree.Entry], windows: list[report.Window],
                   whole: set[str]) -> report.UbifsCuts:
        """What the campaign's cuts found, from its account and the step
        record of its recording run."""
        record = kept_file(self.root, "/" + vm_cuts.RECORD)
        error = "the cut campaign on the virtual router left no account"
        if campaign and record:
            try:
                with open(record, encoding="utf-8", errors="surrogateescape") as f:
                    steps = vm_cuts.Record.parse(f.read())
                return ubifs.findings(campaign, steps, before, after, windows, whole)
            except (OSError, vm_cuts.CampaignError) as problem:
                error = f"the cut campaign's step record cannot be read: {problem}"
        return report.UbifsCuts(ran=False, error=error, steps=[], files=[], cuts=[],
                                comparison=[])

    def origin(self, layout: Layout) -> report.Origin:
        """The firmware the router ran, as its version file and the digest of
        /usr/bin/zadu tell it."""
        version = layout.version
        zadu = layout.zadu_sha1
        build_name = self.c["origin_builds"].get(zadu)
        parts = []
        if version:
            parts.append(version)
        if build_name:
            parts.append(f"zadu a known {build_name} build")
        return report.Origin(version, build_name, ", ".join(parts) or "no known firmware")


def installer_status(calls: list[events.SystemCall]) -> Optional[int]:
    """The exit status of the installer's run, as the upgrader started it."""
    for call in calls:
        if call.command.split(" ", 1)[0] in INSTALLERS:
            return os.waitstatus_to_exitcode(call.status)
    return None


def commands_run(records: list[events.CommandRecord],
                 starts_recorded: bool) -> list[report.Command]:
    """The commands in the order they ran. Where the router records program
    starts, an image's own tool is there as the program it started."""
    return [report.Command(r.kind, shlex.join([r.path] + r.argv[1:] if r.kind == "program"
                                              else [r.path] + r.argv))
            for r in records if not (starts_recorded and r.kind == "image-tool")]


def past_stand_ins(run_events: list[events.LogEvent], commands: list[str]) -> list[str]:
    """The tools that ran past the simulator's stand-ins, as a shell's
    built-in applets do, on this machine's kernel: the upgrader logs each
    remount of / it runs, and unmounts the RAM disk before it runs the
    installer, unless it passed the RAM disk over; the stand-ins journal
    what they are given."""
    remounts = sum(1 for e in run_events if e.kind == "package-read")
    passed = []
    if sum(1 for line in commands if line.startswith(REMOUNT_COMMAND)) < remounts:
        passed.append("mount")
    unmounts = outcome.reached_installer(run_events) and not any(
        e.message.startswith(RAMDISK_PASSED_OVER) for e in run_events)
    if unmounts and UNMOUNT_COMMAND not in commands:
        passed.append("umount")
    if not passed:
        return []
    return [f"the image's shell ran {' and '.join(passed)} itself, past the simulator's "
            "stand-ins (built-in applets, on this machine's kernel, not the router's): the "
            "verdict needs --vm"]


def foreign_installer(head: bytes) -> Optional[str]:
    """What the installer is when it is a program for another machine than
    the router's; None for an ARM program, a script or no installer."""
    kind = elf.machine(head)
    if kind == "arm" or not head.startswith(elf.ELF_MAGIC):
        return None
    return "an x86-64 program" if kind == "host" else "a program for another machine than ARM"


def router_description(root: str, arch: str, size: str) -> report.Router:
    """Which router the run ran on: the virtual router's own account
    (/sim/vm/router.json), or the simulated router's."""
    described = kept_file(root, "/" + vm_machine.ROUTER_FILE)
    if described:
        return serialised.read(report.Router, described)
    kernel = f"this machine's Linux {os.uname().release}"
    if arch == "armhf":
        kernel += ", the router's ARM programs under user-mode emulation (qemu-arm-static)"
    return report.Router(
        kind="simulated", machine="this machine, in private namespaces (simrouter)",
        kernel=kernel, flash=f"none: the root is a tmpfs of {size} bytes",
        stand_ins=list(vm_machine.STAND_INS) + [SIMULATED_MOUNT], flash_use=[])


def sample_image(work: str) -> str:
    """The virtual router's sample router: a field router's root (busybox
    and the ARM C library, from Debian's packages) for the sample firmware."""
    path = f"{work}/sample-image"
    subprocess.run([PYTHON, "-B", f"{SOURCE}/setup/field-router-image", "--debs",
                    f"{SOURCE}/build/field-router-debs", path], check=True,
                   stdout=subprocess.DEVNULL)
    return path


def origin_builds(path):
    """{SHA-1 of zadu: branch} from the build's list of origin builds."""
    builds = {}
    for line in read_lines(path):
        parts = line.split()
        if len(parts) == 2 and not line.startswith("#"):
            builds[parts[1]] = parts[0]
    return builds


def sample_origin(kind, builds_file):
    samples, sample = {}, None
    for line in read_lines(builds_file):
        if line.startswith("# sample: "):
            sample = line[len("# sample: "):]
        elif line.split()[:1] and sample and line.split()[0] not in samples:
            samples[line.split()[0]] = sample
    return {"1.8.8.9": (samples.get("1.8.8.9"), "1.8.8.9"),
            "1.9-version": ("zadu of the 1.9.5.0 build", "1.9.5.0"),
            "1.9-digest": (samples.get("1.9"), ""),
            "none": ("zadu of the 1.9.4.99 build", "1.9.4.99")}[kind]


def write_report(json_path: str, results: list[report.Result]) -> None:
    try:
        report.write_json(json_path, results)
    except OSError as error:
        print(f"simulated-upgrade: cannot write the report to {json_path}: {error.strerror}",
              file=sys.stderr)
        sys.exit(outcome.CANNOT_REHEARSE)


def main():
    argv = sys.argv[1:]
    given = json_option(argv)
    json_path = os.path.abspath(given) if given else None

    def cannot(message: str) -> NoReturn:
        print(f"simulated-upgrade: {message}", file=sys.stderr)
        if json_path:
            failed = report.SetupFailure(
                image=None, setup_error=message, console=[],
                outcome=report.Outcome("cannot-rehearse", outcome.CANNOT_REHEARSE,
                                       f"CANNOT REHEARSE: {message}"))
            write_report(json_path, [failed])
        sys.exit(outcome.CANNOT_REHEARSE)

    if json_path:
        problem = prepare_json(json_path)
        if problem:
            print(f"simulated-upgrade: {problem}", file=sys.stderr)
            sys.exit(outcome.CANNOT_REHEARSE)
    args = parse_arguments(argv, cannot)

    def building(what, failed, step, *arguments):
        """STEP of build.py, the command it runs shown on a terminal; a
        command that fails ends the run."""
        print(f"{what} ...", flush=True)
        try:
            with Ticker(args.quiet) as ticker:
                ticker.steps["building"] = lambda: [build.current[0]]
                return step(SOURCE, *arguments)
        except subprocess.CalledProcessError as error:
            cannot(f"{failed}: {' '.join(error.cmd)}")

    if os.geteuid() != 0:
        cannot("run as root (the simulated router mounts its own root)")
    for image_path in args.root:
        try:
            image.kind_of(image_path)
        except image.ImageError as error:
            cannot(f"image {os.path.abspath(image_path)}: {error}")
    package_path = os.path.abspath(args.package) if args.package else None
    if package_path and not os.path.isfile(package_path):
        cannot(f"no package {package_path}")
    for key in args.key:
        if not os.path.isfile(key) or not package.key_ids(key):
            cannot(f"--key {key}: no public key in PEM form")
    # Installed from its Debian package, the rehearsal has its builds but no
    # source tree to build a router with keys from.
    if (args.key or args.keyed_router) and not os.path.isfile(f"{SOURCE}/CMakeLists.txt"):
        cannot("a router with package keys is built from the project's source tree "
               "(demo/simulated-upgrade --key there); this installed rehearsal's router has none")
    # So is the virtual router's sample router: its root is made of Debian's
    # packages by setup/field-router-image.
    if args.vm and not args.root and not os.path.isfile(f"{SOURCE}/CMakeLists.txt"):
        cannot("the virtual router's sample router is made in the project's source tree "
               "(demo/simulated-upgrade --vm there); give this installed rehearsal a router's "
               "root with --root")
    keep = os.path.abspath(args.keep) if args.keep else None
    if keep and (keep == "/" or (os.path.lexists(keep) and not (os.path.isdir(keep)
                                                                and not os.listdir(keep)))):
        cannot(f"--keep {keep} must be a new or empty folder")
    armhf = bool(args.root) or args.vm
    folders = BuildFolders.found(SOURCE, os.environ)
    if not args.no_build:
        building("Setting up this machine and building (setup/install-deps, cmake)",
                 "the set-up or build failed", build.set_up, folders, armhf)
    programs = folders.release if armhf else folders.host
    simrouter = f"{folders.armhf if armhf else folders.host}/simrouter/simrouter"
    pack = f"{folders.host}/upgrade-pack/upgrade-pack"
    for f in (simrouter, pack, f"{programs}/upgrader/upgrader", f"{programs}/led-flasher/led-flasher"):
        if not os.access(f, os.X_OK):
            cannot(f"{f} is missing: build first (without --no-build)")

    remove_stale_work()
    work = tempfile.mkdtemp(prefix=f"vexo-simulated-upgrade.{os.getpid()}.", dir="/var/tmp")
    try:
        keys = f"{work}/keys"
        package.make_keys(pack, keys)
        router_key_files = list(args.key) + ([f"{keys}/demo.pub"] if args.keyed_router else [])
        if router_key_files:
            programs = building("Building the router with its package keys (UPGRADER_PACKAGE_KEYS)",
                                "the keyed router's build failed", build.keyed_router, folders, armhf,
                                router_key_files)
        start = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        upload = f"{work}/ud{int(time.time())}"
        if package_path:
            subprocess.run(["cp", "--sparse=always", package_path, upload], check=True)
            note = package_path
        else:
            sign_key = {"demo-key": f"{keys}/demo.key", "other-key": f"{keys}/other.key",
                        "none": None}[args.sign]
            package.make_sample(pack, f"{work}/pack", upload, sign_key, args.installer_status,
                                armhf, time.strftime("%Y%m%d", time.gmtime()))
            note = "sample package of 21 MiB"
        # As the router checks it; the sample package with the demo key.
        check_keys = router_key_files or ([] if package_path else [f"{keys}/demo.pub"])
        router_keys = [i for k in router_key_files for i in package.key_ids(k)]
        builds_list = f"{programs}/upgrader/utils/origin-builds.txt"
        common = {
            "args": args, "arch": "armhf" if armhf else "host", "upload": upload,
            "upgrader": f"{programs}/upgrader/upgrader",
            "flasher": f"{programs}/led-flasher/led-flasher", "simrouter": simrouter,
            "start": start, "package_path": package_path, "package_note": note,
            "signature": package.signature(pack, upload, check_keys),
            "foreign_installer": foreign_installer(package.installer_head(pack, upload, work))
            if armhf else None,
            "room": package.room(pack, upload),
            "check_ids": [i for k in check_keys for i in package.key_ids(k)],
            "router_keys": router_keys, "origin_builds": origin_builds(builds_list),
            "origin": sample_origin(args.origin, builds_list),
            "sample_image": sample_image(work) if args.vm and not args.root else None,
        }
        runs = [Run(common, os.path.abspath(p), i, f"{work}/run{i}")
                for i, p in enumerate(args.root)] or [Run(common, None, 0, f"{work}/run0")]
        if keep and len(runs) > 1:
            os.makedirs(keep, exist_ok=True)
        if args.root:
            print(f"Rehearsing on {', '.join(r.image for r in runs)} (armhf, root filesystem of "
                  f"{args.size}, {note}) ...", flush=True)
        else:
            print(f"Running the upgrader in a simulated router (origin {args.origin}, free space "
                  f"{args.space}, {note}) ...", flush=True)
        with Ticker(args.quiet) as ticker:
            for r in runs:
                ticker.steps[f"{r.index + 1}-{r.name}" if len(runs) > 1 else r.name] = r.phases
            with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
                futures = [pool.submit(Run.rehearse, r) for r in runs]
                try:
                    results = [f.result() for f in futures]
                except KeyboardInterrupt:
                    for r in runs:
                        r.stop()
                    raise
        models = [m for m in results if m is not None]
        for model in models:
            if len(models) > 1:
                print(f"\n######## {model.image}")
            print(report.text(model), end="")
        if len(models) > 1:
            print("\n== Rehearsals ==")
            print(report.table(models), end="")
        if json_path:
            write_report(json_path, models)
        worst = report.document(models).exit_status
        sys.exit(worst if args.root else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def interruptible_main() -> None:
    """main, and Ctrl-C: every simulated router ended and the work folder
    removed on the way out (no report), exit status 130."""
    try:
        main()
    except KeyboardInterrupt:
        print("\nsimulated-upgrade: interrupted", file=sys.stderr)
        sys.exit(INTERRUPTED)


if __name__ == "__main__":
    interruptible_main()
