"""Replaying calls into the model of the router's storage."""

import unittest

import powercut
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
        with self.assertRaisesRegex(powercut.ModelError, "never seen opened"):
            s.replay()
        s.lines = s.lines[:-2]
        self.assertEqual(s.replay().final["/etc/kept"].data, b"from the child")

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
            with self.subTest(line=line), self.assertRaises(powercut.ModelError):
                Strace().call(line).replay(router(tmp__upgrade_log=b"x"))

    def test_the_end_of_the_replay_is_checked_against_the_kept_root(self):
        run = Strace().mv(LOG, WORKING).replay()
        kept = router()
        del kept[LOG]
        kept[WORKING] = router()[LOG]
        self.assertEqual(powercut.verify(run, kept), [])
        kept[WORKING] = router(x=b"other")["/x"]
        self.assertEqual(powercut.verify(run, kept),
                         ["/tmp/upgrade_log: file of 34 bytes in the replay, "
                          "file of 5 bytes in the kept root"])


if __name__ == "__main__":
    unittest.main()
