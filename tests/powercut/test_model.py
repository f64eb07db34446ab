"""Replaying calls into the model of the router's storage."""

import unittest

from workstation import explorer
from workstation.explorer.snapshot import Entry, Opaque
from synthetic import EARLIER, Strace, router

LOG = "/var/log/upgrade_log"
WORKING = "/tmp/upgrade_log"


def kinds(run):
    return [(e.kind, e.path) + ((e.dest,) if e.dest else ()) for e in run.events]


class Replaying(unittest.TestCase):
    def test_a_move_between_flash_and_ram_is_a_copy_and_an_unlink(self):
        s = Strace().mv(LOG, WORKING).append_line(WORKING, b"this run\n").mv(WORKING, LOG, 102)
        run = s.replay()
        self.assertEqual(kinds(run), [("unlink", LOG), ("create", LOG), ("write", LOG)])
        self.assertEqual(run.events[2].data, EARLIER + b"this run\n")
        self.assertEqual(run.final[LOG].data, EARLIER + b"this run\n")
        self.assertNotIn(WORKING, run.final)

    def test_a_folders_fsync_is_an_event_and_the_working_logs_appends_are_the_lines(self):
        s = Strace().append_line(WORKING, b"a line\n")
        s.call('openat(AT_FDCWD</>, "/etc", O_RDONLY|O_DIRECTORY) = 4</etc>')
        s.call("fsync(4</etc>) = 0").append_line(WORKING, b"another\n")
        run = s.replay()
        self.assertEqual(kinds(run), [("fsync-folder", "/etc")])
        self.assertEqual([(line.position, line.data) for line in run.logged],
                         [(0, b"a line\n"), (1, b"another\n")])
        # A seeded fault that drops the fsync keeps each line in its place.
        self.assertEqual([line.position for line in run.with_events([]).logged], [0, 0])

    def test_a_rename_within_the_flash_is_one_event_and_ram_makes_none(self):
        s = Strace().call('rename("/sbin/nvlogger", "/sbin/nvlogger.disabled") = 0')
        s.call('openat(AT_FDCWD</>, "/tmp/x", O_WRONLY|O_CREAT, 0600) = 3</tmp/x>')
        s.write(3, "/tmp/x", b"ram only")
        run = s.replay()
        self.assertEqual(kinds(run), [("rename", "/sbin/nvlogger", "/sbin/nvlogger.disabled")])

    def test_a_write_through_a_duplicate_lands_in_the_file_and_completes_a_version(self):
        # The shell's "printf ... > file": open, dup2 onto 1, close, write, dup2 back.
        s = Strace()
        s.call('openat(AT_FDCWD</>, "/sbin/vexo_monitor", O_WRONLY|O_CREAT|O_TRUNC, 0666)'
               " = 4</sbin/vexo_monitor>")
        s.call("fcntl(1</sim/out>, F_DUPFD, 10) = 11</sim/out>")
        s.call("dup2(4</sbin/vexo_monitor>, 1) = 1</sbin/vexo_monitor>")
        s.call("close(4</sbin/vexo_monitor>) = 0")
        s.write(1, "/sbin/vexo_monitor", b"new program\n")
        s.call("dup2(11</sim/out>, 1</sbin/vexo_monitor>) = 1</sim/out>")
        run = s.replay()
        self.assertEqual(kinds(run), [("truncate", "/sbin/vexo_monitor"),
                                      ("write", "/sbin/vexo_monitor")])
        ino = run.initial["/sbin/vexo_monitor"][1]
        self.assertEqual(run.versions[ino], {b"#!/bin/sh\n", b"new program\n"})

    def test_writes_go_where_offsets_and_appends_put_them(self):
        s = Strace()
        s.call('openat(AT_FDCWD</>, "/etc/a", O_RDWR|O_CREAT, 0644) = 3</etc/a>')
        s.write(3, "/etc/a", b"0123456789")
        s.call("lseek(3</etc/a>, 2, SEEK_SET) = 2")
        s.write(3, "/etc/a", b"xy")
        s.write(3, "/etc/a", b"Z", name="pwrite64")  # the dump gives the bytes
        s.lines[-2] = s.lines[-2].replace(", 1) = 1", ", 1, 9) = 1")
        s.call("read(3</etc/a>, \"45\", 2) = 2")
        s.write(3, "/etc/a", b"!")
        s.call('openat(AT_FDCWD</>, "/etc/a", O_WRONLY|O_APPEND) = 5</etc/a>')
        s.write(5, "/etc/a", b"end")
        self.assertEqual(s.replay().final["/etc/a"].data, b"01xy45!78Zend")

    def test_a_child_inherits_descriptors_and_loses_those_closed_on_exec(self):
        s = Strace()
        s.call('openat(AT_FDCWD</>, "/etc/kept", O_WRONLY|O_CREAT, 0644) = 3</etc/kept>')
        s.call('openat(AT_FDCWD</>, "/etc/gone", O_WRONLY|O_CREAT|O_CLOEXEC, 0644) = 4</etc/gone>')
        s.call("clone(child_stack=NULL, flags=SIGCHLD) = 101")
        s.call('execve("/bin/tool", ["tool"], 0x1 /* 1 var */) = 0', 101)
        s.write(3, "/etc/kept", b"from the child", 101)
        s.write(4, "/etc/gone", b"x", 101)
        with self.assertRaisesRegex(explorer.ModelError, "never seen opened"):
            s.replay()
        s.lines = s.lines[:-2]
        self.assertEqual(s.replay().final["/etc/kept"].data, b"from the child")

    def test_a_new_process_shares_or_copies_descriptors_and_folder_as_its_flags_say(self):
        # The child opens /etc/a, changes folder and closes /etc/kept; the
        # parent then writes to both, and to "b" in its folder.
        thread = "CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM"
        cases = [
            ("thread", "clone3({flags=%s, stack=0x1} => {parent_tid=[101]}, 88) = 101" % thread,
             {"/etc/a": b"by the parent", "/etc/b": b"b"}, "never seen opened"),
            ("fork", "clone(child_stack=NULL, flags=SIGCHLD) = 101",
             {"/etc/kept": b"by the parent", "/usr/b": b"b"}, "never seen opened"),
            ("vfork", "vfork() = 101", {"/etc/kept": b"by the parent", "/usr/b": b"b"}, None),
            ("posix_spawn", "clone(child_stack=0x1, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 101",
             {"/etc/kept": b"by the parent", "/usr/b": b"b"}, None),
            ("shared folder", "clone(child_stack=NULL, flags=CLONE_FS|SIGCHLD) = 101",
             {"/etc/kept": b"by the parent", "/etc/b": b"b"}, None),
            ("shared table", "clone(child_stack=NULL, flags=CLONE_FILES|SIGCHLD) = 101",
             {"/etc/a": b"by the parent", "/usr/b": b"b"}, None),
        ]
        for name, spawn, files, error in cases:
            with self.subTest(name):
                s = Strace()
                s.call('chdir("/usr") = 0')
                s.call('openat(AT_FDCWD</>, "/etc/kept", O_WRONLY|O_CREAT, 0644) = 3</etc/kept>')
                s.call(spawn)
                s.call('openat(AT_FDCWD</>, "/etc/a", O_WRONLY|O_CREAT, 0644) = 4</etc/a>', 101)
                s.call('chdir("/etc") = 0', 101)
                s.call("close(3</etc/kept>) = 0", 101)
                s.call('open("b", O_WRONLY|O_CREAT, 0644) = 5</x/b>')
                s.write(5, "/x/b", b"b")
                shared = "/etc/a" in files
                s.write(4 if shared else 3, "/etc/a" if shared else "/etc/kept", b"by the parent")
                final = s.replay(router(etc__kept=b"")).final
                self.assertEqual({p: final[p].data for p in files}, files)
                if error:
                    # What the parent does not have is no descriptor of it.
                    s.write(3 if shared else 4, "/etc/kept" if shared else "/etc/a", b"x")
                    with self.assertRaisesRegex(explorer.ModelError, error):
                        s.replay(router(etc__kept=b""))

    def test_an_exec_closes_descriptors_in_its_own_table_and_ends_the_other_threads(self):
        thread = "clone3({flags=CLONE_VM|CLONE_FILES|CLONE_THREAD} => {parent_tid=[%d]}, 88) = %d"
        s = Strace()
        s.call('openat(AT_FDCWD</>, "/etc/a", O_WRONLY|O_CREAT|O_CLOEXEC, 0644) = 3</etc/a>')
        s.call("clone(child_stack=NULL, flags=CLONE_FILES|SIGCHLD) = 101")
        s.call('execve("/bin/tool", ["tool"], 0x1 /* 1 var */) = 0', 101)
        s.write(3, "/etc/a", b"the parent's")
        # A thread that execs takes over its process, whose own table goes.
        s.call(thread % (102, 102), 101)
        s.call("unshare(CLONE_FILES) = 0", 101)
        s.call('openat(AT_FDCWD</>, "/etc/b", O_WRONLY|O_CREAT, 0644) = 4</etc/b>', 101)
        s.write(4, "/etc/b", b"left by the leader", 101)
        s.call('execve("/bin/other", ["other", "x"], 0x1 /* 1 var */) <unfinished ...>', 102)
        s.call("+++ superseded by execve in pid 102 +++", 101)
        s.call("<... execve resumed>) = 0", 101)
        s.call('openat(AT_FDCWD</>, "/etc/c", O_WRONLY|O_CREAT, 0644) = 4</etc/c>', 101)
        s.write(4, "/etc/c", b"by other", 101)
        # A leader that execs ends its threads: its table is its own again.
        s.call(thread % (103, 103), 101)
        s.call('execve("/bin/last", ["last"], 0x1 /* 1 var */) = 0', 101)
        s.call("+++ exited with 0 +++", 101)
        run = s.replay()
        self.assertEqual(run.final["/etc/a"].data, b"the parent's")
        self.assertEqual(run.events[-1].command, "other x")
        versions = {p: run.versions[run.events[i].ino] for i, p in
                    ((i, e.path) for i, e in enumerate(run.events) if e.kind == "create")}
        self.assertEqual(versions, {"/etc/a": set(), "/etc/b": {b"left by the leader"},
                                    "/etc/c": {b"by other"}})

    def test_a_descriptor_from_before_the_recording_is_followed_only_outside_the_router(self):
        # The console the command was started with lies outside the router.
        s = Strace()
        s.write(1, "/var/tmp/work/console", b"Found version file\n")
        s.call("clone(child_stack=NULL, flags=SIGCHLD) = 101")
        s.write(2, "/var/tmp/work/console", b"from the child\n", 101)
        self.assertEqual(s.replay().events, [])
        for line in ('write(1</etc/a>, "x", 1) = 1', 'close(1</var/tmp/work/console>) = 0'):
            with self.subTest(line=line):
                s = Strace().call(line)
                s.write(1, "/etc/a", b"x")
                with self.assertRaisesRegex(explorer.ModelError, "never seen opened"):
                    s.replay(router(etc__a=b""))

    def test_a_file_held_by_its_size_only_can_be_emptied(self):
        before = router()
        before["/var/log/messages"] = Entry("file", Opaque(10 << 20))
        run = Strace().call('open("/var/log/messages", O_WRONLY|O_TRUNC) = 3</var/log/messages>'
                            ).replay(before)
        self.assertEqual(run.final["/var/log/messages"].data, b"")
        self.assertEqual([s.data("/var/log/messages") for s in explorer.states(run, explorer.A)],
                         [Opaque(10 << 20), b""])

    def test_an_unnamed_file_linked_into_place_and_renamed_over_the_log(self):
        s = Strace()
        s.call('openat(AT_FDCWD</>, "/var/log", O_RDONLY|O_PATH|O_DIRECTORY) = 3</var/log>')
        s.call('openat(3</var/log>, ".", O_RDWR|O_CLOEXEC|O_TMPFILE, 0644)'
               " = 4</var/log/#5 (deleted)>")
        s.write(4, "/var/log/#5 (deleted)", b"whole log\n")
        s.call("fsync(4</var/log/#5 (deleted)>) = 0")
        s.call('linkat(AT_FDCWD</>, "/proc/self/fd/4", 3</var/log>, ".tmp", AT_SYMLINK_FOLLOW) = 0')
        s.call('renameat(3</var/log>, ".tmp", 3</var/log>, "upgrade_log") = 0')
        run = s.replay()
        self.assertEqual([e.kind for e in run.events], ["write", "fsync", "link", "rename"])
        self.assertEqual(run.final[LOG].data, b"whole log\n")

    def test_a_copy_between_files_carries_the_source_bytes(self):
        s = Strace()
        s.call('openat(AT_FDCWD</>, "/tmp/db", O_RDONLY) = 3</tmp/db>')
        s.call('openat(AT_FDCWD</>, "/etc/db", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 4</etc/db>')
        s.call("copy_file_range(3</tmp/db>, NULL, 4</etc/db>, NULL, 9223372035781033984, 0) = 8")
        run = s.replay(router(tmp__db=b"database"))
        self.assertEqual(kinds(run), [("create", "/etc/db"), ("write", "/etc/db")])
        self.assertEqual(run.final["/etc/db"].data, b"database")

    def test_what_the_model_cannot_follow_is_an_error(self):
        for line in ['rename("/tmp/upgrade_log", "/sim/elsewhere") = 0',
                     'openat(AT_FDCWD</>, "/etc/none", O_RDONLY) = 3</etc/none>']:
            with self.subTest(line=line), self.assertRaises(explorer.ModelError):
                Strace().call(line).replay(router(tmp__upgrade_log=b"x"))

    def test_the_end_of_the_replay_is_checked_against_the_kept_root(self):
        run = Strace().mv(LOG, WORKING).replay()
        kept = router()
        del kept[LOG]
        kept[WORKING] = router()[LOG]
        self.assertEqual(explorer.verify(run, kept), [])
        kept[WORKING] = router(x=b"other")["/x"]
        self.assertEqual(explorer.verify(run, kept),
                         ["/tmp/upgrade_log: file of 34 bytes in the replay, "
                          "file of 5 bytes in the kept root"])


if __name__ == "__main__":
    unittest.main()
