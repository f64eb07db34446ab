"""The settings that one process of the workstation hands another, each a
dataclass in the one serialised form (workstation/serialised.py):

- RouterSettings: the simulated router's launcher to its inner stage;
- RehearsalSettings: the simulated upgrade (workstation/rehearsal/run.py)
  to its steps inside the router's set-up (workstation/rehearsal/hooks.py);

and the build folders a rehearsal and its tests find (BuildFolders).
"""

import os
from dataclasses import dataclass, field
from typing import Literal, Mapping, Optional


@dataclass
class RouterSettings:
    """One run of the simulated router, as its launcher checked the options."""

    tools: str  # the build's folder of the simulated router's programs
    work: str  # the run's mount point on this machine
    size: int
    ext4_home: Optional[int]
    ram_tmp: Optional[int]
    ramdisk_mount: bool  # the RAM disk's own tmpfs at /tmp/ramdisk
    time: Optional[str]
    rate: str
    tz: str
    binds: list[str]
    image: Optional[str]
    setup: list[str]
    after: list[str]
    arch: Optional[str]
    watchdog: bool
    root_powers: bool
    strace: bool
    vm: bool  # in the virtual router (workstation/vm)
    keep: Optional[str]
    progress: Optional[str]
    command: list[str]
    power_cuts: int = 0  # a cut campaign of that many cuts in the virtual router
    jobs: int = 0  # machines at once in the campaign
    in_flash: str = ""  # the campaign's cuts inside the flash's own writes: "ubi" or "ubifs"
    cuts_on: str = ""  # a pattern of the steps the campaign cuts at (empty: all)
    installer_steps: bool = False  # the campaign cuts at the installer's steps alone


@dataclass
class Program:
    """A program of the router's build and where in the router it goes
    (None: where the image has it, else /usr/bin)."""

    build: str
    at: Optional[str]


@dataclass
class Programs:
    upgrader: Program
    led_flasher: Program = field(metadata={"json": "led-flasher"})


@dataclass
class SampleRouter:
    """The sample router's firmware: the text of its /usr/bin/zadu, the
    version its /etc/vexo_version names (empty: no version file) and how
    much free space its / keeps."""

    zadu: str
    version: str
    space: Literal["plenty", "low", "none"]


@dataclass
class Room:
    """The room the router needs for the package (upgrade-pack info): its
    RAM disk holds the upload, its working place the installer and the
    database."""

    ram_disk: int
    working_place: int


@dataclass
class RehearsalSettings:
    """What one simulated router of a simulated upgrade lays out; on an
    image, the room the package needs (None: the package tells none) and
    the SHA-1 of each /usr/bin/zadu on which the upgrader works in /tmp
    rather than /home/tmp (the known 1.8.8.9 builds)."""

    work: str
    upload: str
    arch: Literal["armhf", "host"]
    sample: Optional[SampleRouter]  # None: a rehearsal on an image
    progress: str
    feeder: Optional[str]
    power_cuts: bool
    vm: bool  # in the virtual router: the root goes onto its flash
    programs: Programs
    room: Optional[Room]
    tmp_working_builds: list[str]


# The build folders a rehearsal uses, each named by an environment variable
# (ctest sets them for an out-of-source build), else the preset's folder in
# the source tree.
BUILD_VARIABLES = {"host": ("VEXO_BUILD_DIR", "build"),
                   "armhf": ("VEXO_ARMHF_BUILD_DIR", "build-armhf"),
                   "release": ("VEXO_ARMHF_RELEASE_BUILD_DIR", "build-armhf-release")}


@dataclass
class BuildFolders:
    """This machine's build (preset native: upgrade-pack, the sample
    router's programs and its simulated router), the armhf build (the
    simulated router of ARM routers) and the armhf release build (the
    programs a rehearsal installs). A router built with package keys is
    built beside its build, in the same folder's name with "-keyed"."""

    host: str
    armhf: str
    release: str

    @classmethod
    def found(cls, source: str, environment: Mapping[str, str]) -> "BuildFolders":
        folders = {}
        for role, (variable, preset_folder) in BUILD_VARIABLES.items():
            given = environment.get(variable)
            folders[role] = os.path.abspath(given) if given else os.path.join(source, preset_folder)
        return cls(**folders)

    def keyed(self, armhf: bool) -> str:
        return (self.release if armhf else self.host) + "-keyed"
