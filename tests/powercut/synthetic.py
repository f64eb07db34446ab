"""Small runs written as strace-run writes them, for the explorer's own
tests: each line as strace -f -y prints it, writes with their dumps."""

from workstation import explorer
from workstation.explorer.snapshot import Entry

EARLIER = b"2023111 09:00:00 - an earlier run\n"
PROGRAM = b"#!/bin/sh\n"


def router(**files):
    """A router's root: its folders, an upgrade log with an earlier run's
    line, the auto-start programs, and files given as name=bytes, with "__"
    for "/" (tmp__db for /tmp/db)."""
    snapshot = explorer.Snapshot()
    for folder in ("/", "/etc", "/sbin", "/tmp", "/tmp/ramdisk", "/usr", "/usr/sbin", "/usr/bin",
                   "/var", "/var/log", "/home", "/home/tmp"):
        snapshot[folder] = Entry("dir")
    snapshot["/var/log/upgrade_log"] = Entry("file", EARLIER)
    for program in ("/sbin/vexo_monitor", "/usr/sbin/vexosshd", "/sbin/nvlogger"):
        snapshot[program] = Entry("file", PROGRAM)
    for name, data in files.items():
        snapshot["/" + name.replace("__", "/")] = Entry("file", data)
    return snapshot


class Strace:
    """Lines of a trace, in the order strace writes them."""

    def __init__(self, pid=100):
        self.pid = pid
        self.lines = []

    def call(self, text, pid=None):
        self.lines.append("%d %s" % (pid or self.pid, text))
        return self

    def write(self, fd, path, data, pid=None, name="write"):
        self.call('%s(%d<%s>, "...", %d) = %d' % (name, fd, path, len(data), len(data)), pid)
        for offset in range(0, len(data), 16):
            chunk = data[offset:offset + 16]
            columns = " ".join("%02x" % b for b in chunk[:8])
            if len(chunk) > 8:
                columns += "  " + " ".join("%02x" % b for b in chunk[8:])
            text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
            self.lines.append(" | %05x  %-49s %-16s |" % (offset, columns, text))
        return self

    def exit(self, status, pid=None):
        return self.call("+++ exited with %d +++" % status, pid)

    def mv(self, source, dest, pid=101):
        """The shell's mv in a child: a rename."""
        self.call("vfork() = %d" % pid)
        self.call('execve("/bin/mv", ["mv", "%s", "%s"], 0x1 /* 3 vars */) = 0' % (source, dest),
                  pid)
        self.call('renameat2(AT_FDCWD</>, "%s", AT_FDCWD</>, "%s", 0) = 0' % (source, dest), pid)
        return self.exit(0, pid)

    def append_line(self, path, line, fd=3):
        """One line appended as the upgrade log is written: open, write, close."""
        self.call('openat(AT_FDCWD</>, "%s", O_RDWR|O_CREAT|O_APPEND|O_CLOEXEC, 0666) = %d<%s>'
                  % (path, fd, path))
        self.write(fd, path, line)
        return self.call("close(%d<%s>) = 0" % (fd, path))

    def replace_durably(self, path, data, fd=4, fsync=True):
        """A new file written, fsynced, renamed over path, its folder fsynced."""
        new = path + ".new"
        folder = path.rsplit("/", 1)[0]
        self.call('openat(AT_FDCWD</>, "%s", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0644) = %d<%s>'
                  % (new, fd, new))
        self.write(fd, new, data)
        if fsync:
            self.call("fsync(%d<%s>) = 0" % (fd, new))
        self.call("close(%d<%s>) = 0" % (fd, new))
        self.call('rename("%s", "%s") = 0' % (new, path))
        self.call('openat(AT_FDCWD</>, "%s", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = %d<%s>'
                  % (folder, fd, folder))
        self.call("fsync(%d<%s>) = 0" % (fd, folder))
        return self.call("close(%d<%s>) = 0" % (fd, folder))

    def rewrite(self, path, data, fd=4):
        """The file emptied and written anew in place (O_TRUNC)."""
        self.call('openat(AT_FDCWD</>, "%s", O_WRONLY|O_CREAT|O_TRUNC, 0666) = %d<%s>'
                  % (path, fd, path))
        self.write(fd, path, data)
        return self.call("close(%d<%s>) = 0" % (fd, path))

    def sync(self):
        return self.call("sync() = 0")

    def trace(self):
        return explorer.trace.parse(self.lines)

    def replay(self, before=None):
        return explorer.replay(self.trace(), before if before is not None else router())


def violations(run, checks=explorer.UPGRADE_RUN, models=explorer.MODELS, cap=None):
    """{(model, check, kind, path)} that the checks find in run."""
    found = set()
    for model in models:
        findings = explorer.check(explorer.states(run, model, cap or explorer.DEFAULT_CAP),
                                  checks)
        found |= {(model,) + key for key in findings.by_key}
    return found
