"""Reading strace-run's output."""

import os
import tempfile
import unittest

from workstation import explorer
from workstation.explorer import trace as tr
from workstation.explorer.snapshot import Entry, Opaque


class ReadingTheTrace(unittest.TestCase):
    def test_an_interrupted_call_takes_effect_when_it_resumes(self):
        t = tr.parse([
            "7 clone(child_stack=NULL, flags=SIGCHLD) = 8",
            '7 openat(AT_FDCWD</>, "/tmp/a", O_RDONLY <unfinished ...>',
            '8 close(3</x>) = 0',
            '7 <... openat resumed>) = 3</tmp/a>',
        ])
        calls = [e for e in t.events if isinstance(e, tr.Call)]
        self.assertEqual([(e.pid, e.name) for e in calls],
                         [(7, "clone"), (8, "close"), (7, "openat")])
        self.assertEqual(calls[2].args, ["AT_FDCWD</>", '"/tmp/a"', "O_RDONLY"])
        self.assertEqual(calls[2].value, 3)

    def test_a_child_that_shows_before_its_fork_returns_belongs_to_the_forking_process(self):
        t = tr.parse([
            "5 execve(\"/bin/sh\", [\"sh\"], 0x1 /* 2 vars */) = 0",
            "5 vfork( <unfinished ...>",
            '6 execve("/bin/mv", ["mv", "a", "b"], 0x2 /* 2 vars */) = 0',
            "5 <... vfork resumed>) = 6",
            "6 +++ exited with 0 +++",
            "5 +++ killed by SIGKILL +++",
        ])
        spawn = [e for e in t.events if isinstance(e, tr.Spawn)]
        self.assertEqual([(s.pid, s.parent) for s in spawn], [(6, 5)])
        self.assertEqual(spawn[0].index, 1)  # before the child's first call
        exits = [(e.pid, e.status) for e in t.events if isinstance(e, tr.Exit)]
        self.assertEqual(exits, [(6, 0), (5, -9)])

    def test_of_several_forks_waiting_the_one_that_returns_the_pid_made_the_child(self):
        t = tr.parse([
            "5 clone(child_stack=NULL, flags=SIGCHLD) = 6",
            "5 vfork( <unfinished ...>",
            "6 clone3({flags=CLONE_VM|CLONE_FILES|CLONE_THREAD, stack=0x1} <unfinished ...>",
            "7 close(3</x>) = 0",
            "6 <... clone3 resumed> => {parent_tid=[8]}, 88) = 8",
            "5 <... vfork resumed>) = 7",
        ])
        spawns = [(s.pid, s.parent, s.clone_flags()) for s in t.events if isinstance(s, tr.Spawn)]
        self.assertEqual(spawns, [(6, 5, {"SIGCHLD"}), (7, 5, set()),
                                  (8, 6, {"CLONE_VM", "CLONE_FILES", "CLONE_THREAD"})])

    def test_a_thread_that_execs_takes_its_leaders_pid(self):
        t = tr.parse([
            "5 clone3({flags=CLONE_VM|CLONE_FILES|CLONE_THREAD} => {parent_tid=[6]}, 88) = 6",
            '6 execve("/bin/mv", ["mv", "a", "b"], 0x1 /* 1 var */ <unfinished ...>',
            "5 +++ superseded by execve in pid 6 +++",
            "5 <... execve resumed>) = 0",
        ])
        superseded = [(e.pid, e.thread) for e in t.events if isinstance(e, tr.Superseded)]
        self.assertEqual(superseded, [(5, 6)])
        self.assertEqual([(e.pid, e.name) for e in t.events if isinstance(e, tr.Call)],
                         [(5, "clone3"), (5, "execve")])

    def test_a_write_carries_every_byte_of_its_dump_whatever_the_string_shows(self):
        t = tr.parse([
            '5 writev(1</tmp/x>, [{iov_base="ab"..., iov_len=20}], 1) = 20',
            " * 20 bytes in buffer 0",
            " | 00000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef |",
            " | 00010  0a 22 5c 00                                       .\"\\.             |",
        ])
        write = t.events[0]
        assert isinstance(write, tr.Call)
        self.assertEqual(write.data, b"0123456789abcdef\n\"\\\0")

    def test_strings_and_descriptor_paths_read_as_the_kernel_had_them(self):
        self.assertEqual(tr.unquote(r'"a\nb\t\"c\\\0\177\x41"...'), b'a\nb\t"c\\\0\x7fA')
        self.assertEqual(tr.annotation("3</var/log/a (deleted)>"), "/var/log/a")
        self.assertEqual(tr.annotation(r"4</tmp/a\x3eb>"), "/tmp/a>b")
        self.assertIsNone(tr.annotation("AT_FDCWD"))
        args, rest = tr.split_arguments('3<pipe:[12]>, "a, (b)", [1, {x=2}], 0) = 5')
        self.assertEqual(args, ["3<pipe:[12]>", '"a, (b)"', "[1, {x=2}]", "0"])
        self.assertEqual(rest, " = 5")

    def test_a_call_the_kernel_never_ran_because_its_process_was_killed_is_no_event(self):
        t = tr.parse([
            "5 clone(child_stack=NULL, flags=SIGCHLD) = 6",
            "5 ???()                             = ?",
            "6 ???( <unfinished ...>",
            "5 +++ killed by SIGKILL +++",
            "6 <... ??? resumed>)                = ?",
            "6 +++ killed by SIGKILL +++",
        ])
        self.assertEqual([(type(e), e.pid) for e in t.events],
                         [(tr.Call, 5), (tr.Spawn, 6), (tr.Exit, 5), (tr.Exit, 6)])

    def test_a_line_it_cannot_read_is_an_error_not_a_guess(self):
        for lines in (["this is not strace"],
                      ["5 ???() = 0"],  # a call that ran, but strace cannot say which
                      ["5 ???( <unfinished ...>", "5 <... ??? resumed>) = 0"],
                      ["5 execve(\"/bin/sh\") = 0", "9 close(3) = 0"]):  # from no fork
            with self.subTest(lines=lines), self.assertRaises(tr.TraceError):
                tr.parse(lines)


class TheRootBeforeTheRun(unittest.TestCase):
    def test_is_copied_as_the_explorer_reads_it_without_following_a_link(self):
        with tempfile.TemporaryDirectory() as work:
            outside, root = os.path.join(work, "outside"), os.path.join(work, "root")
            os.makedirs(outside)
            for folder in ("etc", "usr/lib/host", "proc/1", "sim", "var/log"):
                os.makedirs(os.path.join(root, folder))
            with open(os.path.join(outside, "secret"), "w") as f:
                f.write("this machine's\n")
            with open(os.path.join(root, "etc/version"), "w") as f:
                f.write("1.9.6.2\n")
            with open(os.path.join(root, "var/log/messages"), "wb") as f:
                f.truncate(3 << 20)
            for name, target in (("etc/escape", outside), ("etc/file", outside + "/secret")):
                os.symlink(target, os.path.join(root, name))
            explorer.Recording.prepare(root, ["/usr/lib/host"])
            before = explorer.Snapshot.from_tree(os.path.join(root, "sim/powercut/before"))
        self.assertEqual(before, {
            "/": Entry("dir"), "/etc": Entry("dir"), "/usr": Entry("dir"),
            "/usr/lib": Entry("dir"), "/var": Entry("dir"), "/var/log": Entry("dir"),
            "/etc/version": Entry("file", b"1.9.6.2\n"),
            "/etc/escape": Entry("link", target=outside),
            "/etc/file": Entry("link", target=outside + "/secret"),
            "/var/log/messages": Entry("file", Opaque(3 << 20))})


if __name__ == "__main__":
    unittest.main()
