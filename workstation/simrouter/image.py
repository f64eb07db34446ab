"""Laying out the simulated router's root from a router's root filesystem.

An image is a directory or a tar archive (plain, gzip or xz), as the firmware
build produces it. It is first surveyed, then unpacked:

- The survey reads the image once, changing nothing. It refuses an image
  whose files hold more than the root filesystem's size (sparse files
  counted whole), a relative link that climbs above the image's root, a
  member with ".." in its name or placed below a link: no router's root holds
  one. Device nodes are skipped with a note, and so is what the image holds
  in the simulator's own folders (/sim, /proc, /sys).
- tar writes the members inside a bubblewrap whose / is the simulated root
  and which keeps of root's powers only those to set owners and modes, in
  the run's user namespace, which maps the ids 0 to 65535 to themselves: the
  owners, groups and modes stay the image's, and whatever an archive holds
  can only ever touch the simulated root. A directory image is only read.

Errors are ImageError, whose text names what is wrong with the image.
"""

import os
import stat
import subprocess
import tarfile
from typing import IO, Optional, Protocol, cast

SIMULATOR_FOLDERS = ("sim", "proc", "sys")
# Left out whole, the folder itself too: tar's own /proc (which the C
# library needs to set a mode without following links) and the simulator's
# files are mounted there.
MOUNTED_FOLDERS = ("sim", "proc")
GZIP_MAGIC = b"\x1f\x8b"
XZ_MAGIC = b"\xfd7zXZ\x00"
CHUNK = 1 << 20
# The powers tar keeps: setting owners, groups and modes (setgid bits of
# other groups included) on files it may not otherwise write.
TAR_CAPABILITIES = ("CAP_CHOWN", "CAP_FOWNER", "CAP_DAC_OVERRIDE", "CAP_FSETID")


class ImageError(Exception):
    pass


class Progress(Protocol):
    """How far a long step has come (the inner stage's Progress)."""

    def update(self, text: str, done: int, total: Optional[int], unit: str = "bytes") -> None: ...

    def done(self) -> None: ...


def kind_of(image: str) -> str:
    """directory, gzip, xz or tar; ImageError for anything else."""
    if os.path.isdir(image):
        return "directory"
    if os.path.isfile(image):
        with open(image, "rb") as f:
            start = f.read(6)
        if start.startswith(GZIP_MAGIC):
            return "gzip"
        if start == XZ_MAGIC:
            return "xz"
        return "tar"
    if os.path.lexists(image):
        raise ImageError("neither a directory nor an archive file")
    raise ImageError("no such file or directory")


def _parts(name: str) -> list[str]:
    return [p for p in name.split("/") if p not in ("", ".")]


class Survey:
    """What unpacking the image needs to know: the members to leave out,
    with a note for each, and the bytes its files hold."""

    def __init__(self) -> None:
        self.excluded: list[str] = []  # names as the archive stores them
        self.notes: list[str] = []
        self.content_bytes = 0
        self.links: set[tuple[str, ...]] = set()
        self.members: list[tuple[tuple[str, ...], str]] = []  # (parts, stored name) of every member

    def member(self, name: str, kind: str, size: int, target: str) -> None:
        parts = _parts(name)
        if ".." in parts:
            raise ImageError(f"member {name} has '..' in its name")
        if not parts:
            return
        self.members.append((tuple(parts), name))
        if parts[0] in SIMULATOR_FOLDERS and (len(parts) > 1 or parts[0] in MOUNTED_FOLDERS):
            self.excluded.append(name)
            if len(parts) > 1:
                self.notes.append(f"{name} skipped: /{parts[0]} is the simulated router's own")
            return
        if kind == "device":
            self.excluded.append(name)
            self.notes.append(f"device node {name} skipped")
            return
        if kind == "file":
            self.content_bytes += size
        elif kind == "link":
            self.links.add(tuple(parts))
            if not target.startswith("/"):
                depth = len(parts) - 1
                for part in _parts(target):
                    depth += -1 if part == ".." else 1
                    if depth < 0:
                        raise ImageError(f"link {name} -> {target} points outside the image")
        elif kind == "hardlink" and ".." in _parts(target):
            raise ImageError(f"hard link {name} -> {target} has '..' in its target")

    def finish(self, size_limit: int) -> None:
        for parts, name in self.members:
            for depth in range(1, len(parts)):
                if parts[:depth] in self.links:
                    below = "/".join(parts[:depth])
                    raise ImageError(f"member {name} lies below the link {below}")
        if self.content_bytes > size_limit:
            raise ImageError(
                f"its files hold {self.content_bytes} bytes (sparse files counted whole), "
                f"more than the root filesystem's {size_limit} bytes (--size)")


class _Counting:
    """A file read through, counting for the progress shown."""

    def __init__(self, f: IO[bytes], progress: Progress, text: str, total: int) -> None:
        self.f, self.progress, self.text, self.total, self.done = f, progress, text, total, 0

    def read(self, n: int = -1) -> bytes:
        data = self.f.read(n)
        self.done += len(data)
        self.progress.update(self.text, self.done, self.total)
        return data


def survey(image: str, kind: str, size_limit: int, progress: Progress) -> Survey:
    found = Survey()
    if kind == "directory":
        inodes = set()
        for top, dirs, files in os.walk(image):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                stored = "./" + os.path.relpath(path, image)
                if stat.S_ISLNK(st.st_mode):
                    found.member(stored, "link", 0, os.readlink(path))
                elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                    found.member(stored, "device", 0, "")
                elif stat.S_ISREG(st.st_mode):
                    new = (st.st_dev, st.st_ino) not in inodes
                    inodes.add((st.st_dev, st.st_ino))
                    found.member(stored, "file" if new else "hardlink", st.st_size, "")
                else:
                    found.member(stored, "other", 0, "")
            progress.update("surveying the image", len(found.members), None, unit="entries")
    else:
        total = os.path.getsize(image)
        with open(image, "rb") as raw:
            counted = _Counting(raw, progress, "surveying the image", total)
            try:
                # tarfile reads a stream through read() alone.
                with tarfile.open(fileobj=cast(IO[bytes], counted), mode="r|*") as archive:
                    for m in archive:
                        if m.isreg():
                            kind_ = "file"
                        elif m.issym():
                            kind_ = "link"
                        elif m.islnk():
                            kind_ = "hardlink"
                        elif m.ischr() or m.isblk():
                            kind_ = "device"
                        else:
                            kind_ = "other"
                        found.member(m.name, kind_, m.size, m.linkname)
            except (tarfile.TarError, EOFError, OSError, ValueError) as error:
                raise ImageError("not a tar archive (plain, gzip or xz) of a root "
                                 f"filesystem ({error})") from None
        if not found.members:
            raise ImageError("not a tar archive (plain, gzip or xz) of a root filesystem (empty)")
    progress.done()
    found.finish(size_limit)
    return found


def _stream(image: str, kind: str) -> "subprocess.Popen[bytes]":
    """A process whose standard output is the image as one tar stream."""
    commands = {
        "directory": ["tar", "-C", image, "-cf", "-", "--numeric-owner", "."],
        "gzip": ["gzip", "-dc", image],
        "xz": ["xz", "-dc", image],
        "tar": ["cat", image],
    }
    return subprocess.Popen(commands[kind], stdout=subprocess.PIPE)


def unpack(image: str, kind: str, found: Survey, root: str, host_lib: str, host_loader: str,
           progress: Progress) -> None:
    """Writes the image's members into ROOT, the excluded ones left out."""
    tar_in_root = "/sim/real/tar"
    command = ["bwrap", "--bind", root, "/", "--proc", "/proc",
               "--ro-bind", host_lib, "/sim/host/lib", "--ro-bind", host_loader, "/sim/host/ld.so",
               "--unshare-pid", "--unshare-ipc", "--unshare-net", "--unshare-uts",
               "--unshare-cgroup-try", "--die-with-parent", "--new-session", "--clearenv",
               "--cap-drop", "ALL"]
    for capability in TAR_CAPABILITIES:
        command += ["--cap-add", capability]
    command += ["/sim/host/ld.so", "--library-path", "/sim/host/lib", tar_in_root,
                "-x", "-f", "-", "-C", "/", "--numeric-owner", "--same-owner",
                "--same-permissions", "--delay-directory-restore", "--warning=no-timestamp",
                "--no-wildcards", "--anchored"]
    command += ["--exclude=" + name for name in found.excluded]
    source = _stream(image, kind)
    tar = subprocess.Popen(command, stdin=subprocess.PIPE)
    assert source.stdout is not None and tar.stdin is not None
    done = 0
    try:
        while True:
            data = source.stdout.read(CHUNK)
            if not data:
                break
            tar.stdin.write(data)
            done += len(data)
            progress.update("unpacking the image", done, None)
    except BrokenPipeError:
        pass
    finally:
        source.stdout.close()
        try:
            tar.stdin.close()
        except BrokenPipeError:
            pass
    source.wait()
    progress.done()
    if tar.wait() != 0 or source.returncode != 0:
        raise ImageError("could not be unpacked into the simulated root (see tar's messages above)")
