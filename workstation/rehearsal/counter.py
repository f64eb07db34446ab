"""The security counter that a router built with package keys keeps on its
flash, in two copies, read as the router reads them: only root's regular
file, not a link, holding exactly the counter's line and that line's
checksum counts; the router goes by the higher of the copies that count, and
by 0 when neither does."""

import hashlib
import os
import stat
from typing import Callable

from workstation.events import StoredCounter

PATH = "/var/lib/upgrader/security_counter"
RECORD_PATH = "/etc/upgrade_security_counter"
CHECKSUM_LABEL = "sha256 "
LONGEST_FILE = 128  # 20 digits, the checksum line and two line feeds


def file_text(value: int) -> str:
    """The counter file's whole text for VALUE, as the router writes it."""
    line = f"{value}\n"
    return line + CHECKSUM_LABEL + hashlib.sha256(line.encode("ascii")).hexdigest() + "\n"


def read(at: str) -> StoredCounter:
    """The counter file at AT on this machine (its last component a name of
    the router's root, never followed): "sound" and its value, or why it
    counts 0."""
    try:
        st = os.lstat(at)
    except FileNotFoundError:
        return StoredCounter(0, "missing")
    except OSError as e:
        return StoredCounter(0, f"unreadable ({e.strerror})")
    if stat.S_ISLNK(st.st_mode):
        return StoredCounter(0, "a symbolic link")
    if not stat.S_ISREG(st.st_mode):
        return StoredCounter(0, "not a regular file")
    if st.st_uid != 0:
        return StoredCounter(0, "not root's")
    with open(at, "rb") as f:
        text = f.read(LONGEST_FILE + 1)
    line = text.split(b"\n", 1)[0]
    if line.isdigit() and int(line) < 1 << 64 and text == file_text(int(line)).encode("ascii"):
        return StoredCounter(int(line), "sound")
    return StoredCounter(0, "damaged")


def read_router(host_path: Callable[[str], str]) -> StoredCounter:
    """The counter the router goes by, of the root whose router paths
    host_path names on this machine: the higher sound copy, or the state of
    the copy at PATH when neither is sound."""
    main, record = read(host_path(PATH)), read(host_path(RECORD_PATH))
    sound = [c for c in (main, record) if c.state == "sound"]
    return max(sound, key=lambda c: c.value) if sound else main
