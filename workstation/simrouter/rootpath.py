"""Paths inside a router's root, as the router resolves them.

A root laid out from an image holds the image's links, which may point
anywhere: absolute targets and ".." mean the router's root, never this
machine's. Every lookup here follows the image's links as the router would,
component by component, and touches only real directories of the root.
"""

import os
import stat
from typing import Optional

MAX_LINKS = 40  # as the kernel follows at most


class LinkLoop(Exception):
    pass


def resolve(root: str, path: str, follow_last: bool = True) -> str:
    """PATH inside ROOT as the router resolves it: a path from the root's top
    ("/..."), every link followed inside the root (the last component's only
    with follow_last). Components that do not exist are kept as named."""
    pending = [p for p in path.split("/") if p not in ("", ".")]
    pending.reverse()
    at: list[str] = []
    hops = 0
    while pending:
        part = pending.pop()
        if part == "..":
            if at:
                at.pop()
            continue
        here = os.path.join(root, *at, part)
        try:
            st = os.lstat(here)
        except OSError:
            at.append(part)
            continue
        if stat.S_ISLNK(st.st_mode) and (pending or follow_last):
            hops += 1
            if hops > MAX_LINKS:
                raise LinkLoop(path)
            target = os.readlink(here)
            if target.startswith("/"):
                at = []
            pending.extend(reversed([p for p in target.split("/") if p not in ("", ".")]))
            continue
        at.append(part)
    return "/" + "/".join(at)


def host_path(root: str, path: str, follow_last: bool = True) -> str:
    """Where PATH of the router is on this machine: ROOT joined with the
    resolved path, whose every directory is a real one of the root."""
    return os.path.join(root, resolve(root, path, follow_last).lstrip("/"))


def make_directories(root: str, path: str, mode: int = 0o755) -> str:
    """Makes PATH of the router a directory, with its missing parents, where
    the router's links lead; returns where it is on this machine."""
    at = host_path(root, path)
    os.makedirs(at, mode=mode, exist_ok=True)
    return at


def make_mount_point(root: str, path: str, directory: bool) -> Optional[str]:
    """A directory or an empty file at PATH of the router, for a bind mount;
    returns its place on this machine, or None where the router has something
    else there (a link to elsewhere, a file for a directory)."""
    at = host_path(root, path, follow_last=False)
    try:
        st = os.lstat(at)
    except FileNotFoundError:
        os.makedirs(os.path.dirname(at), exist_ok=True)
        if directory:
            os.mkdir(at, 0o755)
        else:
            os.close(os.open(at, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644))
        return at
    wanted = stat.S_ISDIR if directory else stat.S_ISREG
    return at if wanted(st.st_mode) else None
