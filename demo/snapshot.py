"""What is on a router's root, and what a run changed on it.

A snapshot is taken on this machine of the simulated root while no process
of the router runs, without following a single link of the router's: every
directory is entered by descriptor and every file opened without following
links, so an image's links cannot lead the digest to this machine's files.
The simulator's own folders are left out.
"""

import hashlib
import os
import stat

SIMULATOR_FOLDERS = ("sim", "sys", "proc", "dev")
CHUNK = 1 << 20
KINDS = ((stat.S_ISREG, "file"), (stat.S_ISDIR, "directory"), (stat.S_ISLNK, "link"),
         (stat.S_ISFIFO, "fifo"), (stat.S_ISSOCK, "socket"))


def _kind(mode):
    for test, name in KINDS:
        if test(mode):
            return name
    return "device"


def _digest(name, dir_fd, progress):
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    sha = hashlib.sha256()
    with os.fdopen(fd, "rb") as f:
        while True:
            data = f.read(CHUNK)
            if not data:
                break
            sha.update(data)
            progress(len(data))
    return "sha256:" + sha.hexdigest()


def take(root, progress=lambda done: None):
    """{router path: entry} where an entry holds kind, size, mode, owner,
    group, and the link's target or the file's digest."""
    entries = {}
    for top, dirs, files, top_fd in os.fwalk(root, follow_symlinks=False):
        at = "/" + os.path.relpath(top, root) if top != root else ""
        if top == root:
            dirs[:] = [d for d in dirs if d not in SIMULATOR_FOLDERS]
        for name in dirs + files:
            st = os.stat(name, dir_fd=top_fd, follow_symlinks=False)
            kind = _kind(st.st_mode)
            entry = {"kind": kind, "size": st.st_size if kind == "file" else 0,
                     "mode": f"{stat.S_IMODE(st.st_mode):04o}", "owner": st.st_uid,
                     "group": st.st_gid}
            if kind == "link":
                entry["target"] = os.readlink(name, dir_fd=top_fd)
            elif kind == "file":
                entry["digest"] = _digest(name, top_fd, progress)
            entries[f"{at}/{name}".replace("//", "/")] = entry
    return entries


def content_bytes(root):
    """The bytes take() reads, for the progress it shows."""
    total = 0
    for top, dirs, files, top_fd in os.fwalk(root, follow_symlinks=False):
        if top == root:
            dirs[:] = [d for d in dirs if d not in SIMULATOR_FOLDERS]
        for name in files:
            st = os.stat(name, dir_fd=top_fd, follow_symlinks=False)
            if stat.S_ISREG(st.st_mode):
                total += st.st_size
    return total


def changes(before, after):
    """Every path added, removed or changed, each with its entries before
    and after and the bytes of the change: a file's size when it came or
    went, the difference of its sizes (at least 1) when it changed."""
    found = []
    for path in sorted(set(before) | set(after)):
        was, now = before.get(path), after.get(path)
        if was == now:
            continue
        if was is None:
            kind, size = "added", now["size"]
        elif now is None:
            kind, size = "removed", was["size"]
        else:
            kind = "changed"
            both_files = was["kind"] == now["kind"] == "file"
            size = max(abs(now["size"] - was["size"]), 1) if both_files else now["size"]
        found.append({"path": path, "kind": kind, "bytes": size, "before": was, "after": now})
    return found


def top_folder(path):
    return "/" + path.lstrip("/").split("/", 1)[0]


def by_folder(found):
    """The changes under each top-level folder: [(folder, counts, changes)],
    the folder with the largest change first, each folder's largest first."""
    folders = {}
    for change in found:
        folders.setdefault(top_folder(change["path"]), []).append(change)
    grouped = []
    for folder, items in folders.items():
        items.sort(key=lambda c: (-c["bytes"], c["path"]))
        counts = {k: sum(1 for c in items if c["kind"] == k) for k in ("added", "removed", "changed")}
        counts["bytes"] = sum(c["bytes"] for c in items)
        grouped.append((folder, counts, items))
    grouped.sort(key=lambda g: (-g[2][0]["bytes"], g[0]))
    return grouped
