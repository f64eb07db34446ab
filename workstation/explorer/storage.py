"""Where each path of the router lives: on the flash, which keeps what has
reached it across a power cut, or in RAM, which keeps nothing."""

from __future__ import annotations

from typing import Iterable

FLASH = "flash"
RAM = "RAM"


def _under(path: str, place: str) -> bool:
    return path == place or path.startswith(place.rstrip("/") + "/")


class Storage:
    """The router's places in RAM, and the places the explorer does not
    follow at all: the kernel's and the simulator's own (RAM as well), and
    paths that belong to this machine (read-only mounts). Everything else
    is flash."""

    def __init__(self, ram: Iterable[str], unfollowed: Iterable[str] = ()) -> None:
        self.ram = tuple(ram)
        self.unfollowed = tuple(unfollowed)

    def kind(self, path: str) -> str:
        return RAM if any(_under(path, p) for p in self.ram + self.unfollowed) else FLASH

    def followed(self, path: str) -> bool:
        return not any(_under(path, p) for p in self.unfollowed)

    def not_following(self, paths: Iterable[str]) -> Storage:
        """The same storage, with more places left alone."""
        return Storage(self.ram, self.unfollowed + tuple(paths))


# The router: /tmp (with the RAM disk /tmp/ramdisk) and /run are RAM, as are
# the kernel's /proc, /sys and /dev and the simulator's /sim.
ROUTER = Storage(ram=("/tmp", "/run", "/var/run"), unfollowed=("/proc", "/sys", "/dev", "/sim"))
