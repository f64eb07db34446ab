"""Crash states, the checks of what the router needs, and seeded faults,
on small runs whose losses are known."""

import unittest
from typing import Dict, Optional, Set, Tuple

from workstation import explorer
from workstation.explorer import seed
from workstation.explorer.model import Data
from workstation.explorer.snapshot import Entry
from synthetic import EARLIER, Strace, router, violations

A, B, C = explorer.A, explorer.B, explorer.C
LOG = "/var/log/upgrade_log"
WORKING = "/tmp/upgrade_log"
LOG_CHECK = "the lasting log"
MARKER = "/etc/upgrade_started"
BEGIN = b"20231114 22:13:20 - Upg: V0.1.0: Beginning upgrade\n"
SUCCESS = b"20231114 22:13:30 - Successful firmware upgrade\n\n"
MARKER_CHECK = "the start marker"
SYNCED_CHECK = "the log up to the last sync"
COUNTER = "/var/lib/upgrader/security_counter"
COUNTER_CHECK = "the security counter"
OLD_COUNTER = b"5\nsha256 of five\n"
NEW_COUNTER = b"7\nsha256 of seven\n"


def each(models, check, kinds, path):
    """{(model, check, kind, path)} for every model and kind given."""
    return {(model, check, kind, path) for model in models for kind in kinds}


def upgrade(durable):
    """A small upgrade run: the start marker, the first line, an installer
    that rewrites a file and succeeds, a sync, the success line, the log's
    return and the marker's removal. The log is moved to RAM and back, as
    the plain steps have it, or kept on the flash and replaced durably at
    each sync."""
    s = Strace()
    s.call('openat(AT_FDCWD</>, "/etc/upgrade_started", O_WRONLY|O_CREAT, 0666)'
           " = 3</etc/upgrade_started>").call("close(3</etc/upgrade_started>) = 0")
    if durable:
        s.call('openat(AT_FDCWD</>, "/tmp/upgrade_log", O_WRONLY|O_CREAT|O_EXCL, 0666)'
               " = 3</tmp/upgrade_log>")
        s.write(3, WORKING, EARLIER).call("close(3</tmp/upgrade_log>) = 0")
        s.append_line(WORKING, BEGIN).sync().replace_durably(LOG, EARLIER + BEGIN)
    else:
        s.mv(LOG, WORKING).append_line(WORKING, BEGIN)
    s.call("vfork() = 103")
    s.call('execve("/home/tmp/fs-validator", ["/home/tmp/fs-validator", "db"], 0x1) = 0', 103)
    installer = Strace(103).rewrite("/usr/bin/zadu", b"new zadu\n", fd=5).exit(0)
    s.lines += installer.lines
    if durable:
        s.sync().append_line(WORKING, SUCCESS).sync()
        s.replace_durably(LOG, EARLIER + BEGIN + SUCCESS)
    else:
        s.sync().append_line(WORKING, SUCCESS).mv(WORKING, LOG, 102)
    s.call('unlink("/etc/upgrade_started") = 0')
    return s.sync().replay(router(usr__bin__zadu=b"zadu\n"))


class CrashStates(unittest.TestCase):
    def test_model_a_cuts_between_every_two_events(self):
        run = Strace().rewrite("/etc/a", b"new").replay()
        exploration = explorer.states(run, A)
        data = [s.data("/etc/a") for s in exploration]
        self.assertEqual(data, [None, b"", b"new"])
        self.assertEqual((exploration.cut_points, exploration.states), (3, 3))

    def test_model_b_loses_or_cuts_short_the_writes_since_the_last_sync(self):
        s = Strace().rewrite("/etc/a", b"abcd")
        s.call('openat(AT_FDCWD</>, "/etc/a", O_WRONLY|O_APPEND) = 4</etc/a>')
        s.write(4, "/etc/a", b"ef").call("fsync(4</etc/a>) = 0").write(4, "/etc/a", b"gh")
        exploration = explorer.states(s.replay(), B)
        at: Dict[int, Set[Optional[Data]]] = {}
        for state in exploration:
            at.setdefault(state.cut, set()).add(state.data("/etc/a"))
        self.assertEqual(at, {
            0: {None},
            3: {b"", b"ab", b"abcd", b"abcde", b"abcdef"},  # the cut before the fsync
            5: {b"abcdef", b"abcdefg", b"abcdefgh"},  # after it
        })

    def test_model_c_keeps_each_folders_names_as_far_as_its_fsync_or_the_last_sync(self):
        # /etc/a replaced without its folder's fsync, /sbin/nvlogger set
        # aside, then /etc fsynced: until then either change can be lost
        # without the other.
        s = Strace().replace_durably("/etc/a", b"new", fsync=True)
        s.lines = [line for line in s.lines if "fsync(4</etc>)" not in line]
        s.call('rename("/sbin/nvlogger", "/sbin/nvlogger.disabled") = 0')
        s.call('openat(AT_FDCWD</>, "/etc", O_RDONLY|O_DIRECTORY) = 5</etc>')
        s.call("fsync(5</etc>) = 0").sync()
        named: Dict[int, Set[Tuple[Optional[Data], bool]]] = {}
        for state in explorer.states(s.replay(router(etc__a=b"old")), C):
            named.setdefault(state.cut, set()).add(
                (state.data("/etc/a"), state.entry("/sbin/nvlogger") is not None))
        rename, set_aside, folder_fsync = 4, 5, 6  # the cuts just after each
        self.assertEqual(named[set_aside], {(b"old", True), (b"new", True), (b"old", False),
                                            (b"new", False)})
        self.assertEqual(named[folder_fsync], {(b"new", True), (b"new", False)})
        self.assertEqual(named[folder_fsync + 1], {(b"new", False)})
        self.assertIn((b"old", True), named[rename])

    def test_model_c_drops_a_name_whose_folder_did_not_reach_the_flash(self):
        s = Strace().call('mkdir("/etc/new", 0755) = 0')
        s.call('openat(AT_FDCWD</>, "/etc/new/x", O_WRONLY|O_CREAT, 0644) = 3</etc/new/x>')
        s.call('openat(AT_FDCWD</>, "/etc/new", O_RDONLY|O_DIRECTORY) = 4</etc/new>')
        s.call("fsync(4</etc/new>) = 0")
        found = {(state.entry("/etc/new") is not None, state.entry("/etc/new/x") is not None)
                 for state in explorer.states(s.replay(), C) if state.cut == 3}
        self.assertEqual(found, {(False, False), (True, True)})

    def test_a_cut_whose_combinations_pass_the_cap_takes_each_file_in_turn_and_says_so(self):
        s = Strace()
        for i, name in enumerate(("/etc/a", "/etc/b", "/etc/c")):
            s.rewrite(name, b"1234", fd=3 + i)
        exploration = explorer.states(s.replay(), B, cap=10)
        names = ("/etc/a", "/etc/b", "/etc/c")
        last = set()
        for state in exploration:
            if state.cut == 6:
                last.add(tuple(state.data(name) for name in names))
        self.assertEqual(exploration.capped, [(6, 3 * 3 * 3, len(last))])
        for i in range(len(names)):
            self.assertEqual({combination[i] for combination in last}, {b"", b"12", b"1234"})


class Checks(unittest.TestCase):
    def test_moving_the_log_out_and_back_loses_it_and_can_leave_it_empty(self):
        # Unsynced, the log's copy back can lack the success line when the
        # marker goes.
        self.assertEqual(violations(upgrade(durable=False)),
                         each((A, B, C), LOG_CHECK, ("absent", "empty"), LOG)
                         | each((B, C), LOG_CHECK, ("torn",), LOG)
                         | each((B, C), MARKER_CHECK, ("absent",), MARKER))

    def test_a_log_kept_on_the_flash_and_replaced_durably_holds_at_every_cut(self):
        self.assertEqual(violations(upgrade(durable=True)), set())

    def test_a_log_cut_to_its_last_lines_must_keep_the_earlier_runs_last_line(self):
        earlier = b"".join(b"2023111 09:00:0%d - run %d\n" % (i, i) for i in range(4))
        kept_lines = earlier.split(b"\n", 2)[2]
        for kept, expected in ((kept_lines + b"this run\n", set()),
                               (b"this run\n", {(A, LOG_CHECK, "without the earlier runs' lines",
                                                 LOG)})):
            with self.subTest(kept=kept):
                run = Strace().replace_durably(LOG, kept).sync().replay(
                    router(var__log__upgrade_log=earlier))
                self.assertEqual(violations(run, (explorer.invariants.LastingLog,), (A,)),
                                 expected)

    def test_the_log_holds_the_lines_logged_before_each_sync_point_and_all_at_the_reset(self):
        # A sync point that returns the log without the line logged before
        # it, and a line logged after the last one: the log at the reset
        # lacks what the run logged.
        s = Strace().append_line(WORKING, BEGIN).sync().replace_durably(LOG, EARLIER)
        s.rewrite("/etc/a", b"next step", fd=5)
        self.assertEqual(violations(s.replay()),
                         each((A, B, C), SYNCED_CHECK,
                              ("without lines logged before the last sync",), LOG)
                         | each((A, B, C), "the log at the reset", ("without the whole run",),
                                LOG))
        s = Strace().append_line(WORKING, BEGIN).sync().replace_durably(LOG, EARLIER + BEGIN)
        s.append_line(WORKING, SUCCESS, fd=5)
        self.assertEqual(violations(s.replay()),
                         each((A, B, C), "the log at the reset", ("without the whole run",),
                              LOG))

    def test_the_start_marker_must_stay_until_the_installer_has_succeeded(self):
        s = Strace().call('openat(AT_FDCWD</>, "/etc/upgrade_started", O_WRONLY|O_CREAT, 0666)'
                          " = 3</etc/upgrade_started>").call("close(3</etc/upgrade_started>) = 0")
        s.call('rename("/sbin/nvlogger", "/sbin/nvlogger.disabled") = 0')
        s.call('unlink("/etc/upgrade_started") = 0')
        s.call('rename("/sbin/nvlogger.disabled", "/sbin/nvlogger") = 0')
        self.assertEqual(violations(s.replay()),
                         each((A, B, C), MARKER_CHECK, ("absent",), MARKER))

    def test_an_auto_start_program_rewritten_in_place_is_found_empty_and_torn(self):
        run = Strace().rewrite("/usr/sbin/vexosshd", b"#!/bin/sh\n# new\n").replay()
        check = "an auto-start program"
        self.assertEqual(violations(run),
                         each((A,), check, ("empty",), "/usr/sbin/vexosshd")
                         | each((B, C), check, ("empty", "torn"), "/usr/sbin/vexosshd"))

    def test_windows_name_the_events_that_open_and_close_them(self):
        findings = explorer.check(explorer.states(upgrade(durable=False), A),
                                  explorer.UPGRADE_RUN)
        absent = [w for w in findings.windows() if w.kind == "absent"]
        self.assertEqual(len(absent), 1)
        assert absent[0].opened_by is not None and absent[0].closed_by is not None
        self.assertEqual(absent[0].opened_by.describe(),
                         "unlink /var/log/upgrade_log (mv /var/log/upgrade_log /tmp/upgrade_log)")
        self.assertEqual(absent[0].closed_by.describe(),
                         "create /var/log/upgrade_log (mv /tmp/upgrade_log /var/log/upgrade_log)")
        self.assertEqual(absent[0].to_dict()["until"]["command"],
                         "mv /tmp/upgrade_log /var/log/upgrade_log")


def counter_router():
    """A keyed router's root, with security counter 5."""
    before = router(var__lib__upgrader__security_counter=OLD_COUNTER)
    before["/var/lib"] = before["/var/lib/upgrader"] = Entry("dir")
    return before


def counter_run(counter_first=False, how="durably"):
    """A keyed router's run that raises its security counter from 5 to 7:
    the success line logged, the log replaced durably, and the counter file
    replaced durably, without its fsync, or rewritten in place; after the
    log or before it."""
    s = Strace().append_line(WORKING, SUCCESS)
    steps = [lambda: s.replace_durably(LOG, EARLIER + SUCCESS),
             lambda: s.rewrite(COUNTER, NEW_COUNTER) if how == "in place" else
             s.replace_durably(COUNTER, NEW_COUNTER, fsync=how == "durably")]
    for step in reversed(steps) if counter_first else steps:
        step()
    return s.sync().replay(counter_router())


class SecurityCounter(unittest.TestCase):
    def test_the_counter_is_the_old_or_the_new_and_the_new_only_after_the_success_line(self):
        cases = {
            "replaced durably after the success line": (counter_run(), set()),
            "renamed into place without fsync": (counter_run(how="no fsync"), each(
                (B, C), COUNTER_CHECK, ("empty", "neither the old counter nor the new"),
                COUNTER)),
            "rewritten in place": (counter_run(how="in place"), each(
                (A,), COUNTER_CHECK, ("empty",), COUNTER) | each(
                (B, C), COUNTER_CHECK, ("empty", "neither the old counter nor the new"),
                COUNTER)),
            "replaced before the success line": (counter_run(counter_first=True), each(
                (A, B, C), COUNTER_CHECK, ("raised before the success line",), COUNTER)),
        }
        for name, (run, expected) in cases.items():
            with self.subTest(run=name):
                self.assertEqual(violations(run), expected)

    def test_a_counter_removed_is_missing_and_one_never_there_is_not(self):
        removed = Strace().call('unlink("%s") = 0' % COUNTER).replay(counter_router())
        self.assertEqual(violations(removed),
                         each((A, B, C), COUNTER_CHECK, ("missing",), COUNTER))
        self.assertEqual(violations(Strace().rewrite("/etc/a", b"x").replay()), set())


class SeededFaults(unittest.TestCase):
    def test_each_fault_seeded_into_a_run_that_holds_is_found(self):
        clean = upgrade(durable=True)
        installed = next(i for i, e in enumerate(clean.events) if e.path == "installer-end")
        success = explorer.invariants.success_on_flash(clean)
        assert success is not None
        durable = "the installer's files once the success line is durable"
        lost = ("without lines logged before the last sync",)
        faults = {
            "a sync dropped": (seed.drop_syncs(clean, installed, success),
                               each((B, C), durable, ("not durable",), "/usr/bin/zadu")),
            "a rename without fsync": (seed.rename_without_fsync(clean, LOG),
                                       each((B, C), LOG_CHECK, ("empty", "torn"), LOG)
                                       | each((B, C), SYNCED_CHECK, lost, LOG)
                                       | each((B, C), MARKER_CHECK, ("absent",), MARKER)),
            "a truncating rewrite of the log": (seed.truncating_rewrite(clean, LOG),
                                                each((A, B, C), LOG_CHECK, ("empty",), LOG)
                                                | each((B, C), LOG_CHECK, ("torn",), LOG)
                                                | each((A, B, C), SYNCED_CHECK, lost, LOG)
                                                | each((B, C), MARKER_CHECK, ("absent",),
                                                       MARKER)),
            # Only the folder's fsync orders the log's new name before the
            # marker's removal, in another folder.
            "the log's folder not fsynced": (seed.folder_not_fsynced(clean, LOG),
                                             each((C,), SYNCED_CHECK, lost, LOG)
                                             | each((C,), MARKER_CHECK, ("absent",), MARKER)),
            "the marker removed before the success line is on the flash": (
                seed.removed_early(clean, MARKER, b"Successful firmware upgrade"),
                each((A, B, C), MARKER_CHECK, ("absent",), MARKER)),
        }
        for name, (seeded, expected) in faults.items():
            with self.subTest(fault=name):
                self.assertEqual(violations(seeded), expected)

    def test_a_fault_with_nowhere_to_go_is_not_seeded(self):
        moved = upgrade(durable=False)
        self.assertIsNone(seed.rename_without_fsync(moved, LOG))
        self.assertIsNone(seed.truncating_rewrite(moved, LOG))
        self.assertIsNone(seed.folder_not_fsynced(moved, LOG))
        never_removed = Strace().append_line(WORKING, SUCCESS).replay()
        self.assertIsNone(seed.removed_early(never_removed, MARKER, b"Successful firmware upgrade"))


if __name__ == "__main__":
    unittest.main()
