"""The virtual router's kernel and initramfs, made from Debian's packages.

The kernel is Debian's armhf multiplatform build, pinned with its source of
the same version: out-of-tree modules fit one exact kernel. Its build has no
flash driver that keeps its data when the machine is killed, so block2mtd is
built from that source, written through to its disk
(vrouter/block2mtd-write-through.patch), against the kernel's own symbol
versions. The initramfs holds busybox, the modules that reach the flash and
UBIFS, and vrouter/init.

Packages that are not installed on this machine (the kernel and its headers
for another architecture, busybox's armhf build) are downloaded once with
apt-get download into OUT/debs and unpacked with dpkg-deb.

    python3 -m workstation.vm.kernel OUT
"""

import argparse
import glob
import gzip
import os
import shutil
import subprocess
import sys
from typing import Dict, List, Optional, Sequence, Tuple

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
GUEST = os.path.join(SOURCE, "vrouter")
KERNEL_RELEASE = "6.1.0-50-armmp"
PACKAGE_VERSION = "6.1.176-1"
SOURCE_TARBALL = "/usr/src/linux-source-6.1.tar.xz"
SOURCE_TREE = "linux-source-6.1"
CROSS = {"ARCH": "arm", "CROSS_COMPILE": "arm-linux-gnueabihf-"}
IMAGE_PACKAGE = f"linux-image-{KERNEL_RELEASE}"
HEADERS_PACKAGE = f"linux-headers-{KERNEL_RELEASE}"
BUSYBOX_PACKAGE = "busybox-static"
PATCHES = ("block2mtd-write-through.patch",)
# The erase block of the flash, as block2mtd and UBI see it.
ERASE_SIZE = 128 << 10
# /sim in the virtual router: a tmpfs of RAM, as in the simulated router.
SIM_SIZE = 64 << 20


# Debian's own modules in the order vrouter/init loads them (modules.list),
# each after those it needs: UBIFS takes its compressors from the crypto API
# at its start. block2mtd (ours), UBI and UBIFS follow, with the flash's
# disk as virtio_blk has found it.
MODULES = ("kernel/drivers/virtio/virtio_mmio.ko", "kernel/drivers/block/virtio_blk.ko",
           "kernel/lib/crc16.ko", "kernel/crypto/deflate.ko", "kernel/lib/zstd/zstd_compress.ko",
           "kernel/crypto/zstd.ko")
LATE_MODULES = ("kernel/drivers/mtd/ubi/ubi.ko", "kernel/fs/ubifs/ubifs.ko")
BUILT_MODULE = "drivers/mtd/devices/block2mtd.ko"


class BuildError(Exception):
    pass


def run(command: Sequence[str], cwd: str = ".", env_add: Optional[Dict[str, str]] = None) -> None:
    env = dict(os.environ, **(env_add or {}))
    if subprocess.run(list(command), cwd=cwd, env=env).returncode != 0:
        raise BuildError(f"failed: {' '.join(command)}")


def deb(debs: str, package: str, version: str, arch: str) -> str:
    """The package's .deb in DEBS, downloaded first when it is not there."""
    pattern = f"{package}_{version.replace(':', '%3a') if version else '*'}_{arch}.deb"
    found = sorted(glob.glob(os.path.join(debs, pattern)))
    if found:
        return found[-1]
    os.makedirs(debs, exist_ok=True)
    run(["apt-get", "download", f"{package}:{arch}" + (f"={version}" if version else "")], cwd=debs)
    found = sorted(glob.glob(os.path.join(debs, pattern)))
    if not found:
        raise BuildError(f"apt-get download left no {pattern} in {debs}")
    return found[-1]


def unpack(package: str, into: str) -> None:
    os.makedirs(into, exist_ok=True)
    run(["dpkg-deb", "-x", package, into])


def build_module(out: str, image: str, headers: str) -> str:
    """block2mtd, patched, built against Debian's config and symbol versions;
    returns its path."""
    tree = os.path.join(out, SOURCE_TREE)
    if not os.path.isdir(tree):
        if not os.path.exists(SOURCE_TARBALL):
            raise BuildError(f"{SOURCE_TARBALL} is missing: run setup/install-deps")
        run(["tar", "-C", out, "-xJf", SOURCE_TARBALL])
        for patch in PATCHES:
            with open(os.path.join(GUEST, patch), "rb") as f:
                if subprocess.run(["patch", "-p1", "-s"], cwd=tree, stdin=f).returncode != 0:
                    raise BuildError(f"{patch} does not apply to {tree}")
    shutil.copyfile(os.path.join(image, "boot", f"config-{KERNEL_RELEASE}"),
                    os.path.join(tree, ".config"))
    shutil.copyfile(os.path.join(headers, "usr", "src", HEADERS_PACKAGE, "Module.symvers"),
                    os.path.join(tree, "Module.symvers"))
    make = ["make", "-s", f"-j{min(8, os.cpu_count() or 1)}", f"KERNELRELEASE={KERNEL_RELEASE}"]
    run(["./scripts/config", "--module", "MTD_BLOCK2MTD"], cwd=tree, env_add=CROSS)
    run(make + ["olddefconfig"], cwd=tree, env_add=CROSS)
    run(make + ["modules_prepare"], cwd=tree, env_add=CROSS)
    run(make + [f"M={os.path.dirname(BUILT_MODULE)}", "modules"], cwd=tree, env_add=CROSS)
    return os.path.join(tree, BUILT_MODULE)


def cpio_newc(entries: List[Tuple[str, int, bytes]]) -> bytes:
    """An initramfs archive of (name, mode, data): directories, files and
    links (whose data is the target)."""
    out = bytearray()

    def entry(number: int, name: str, mode: int, data: bytes) -> None:
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields) + encoded)
        out.extend(b"\0" * (-len(out) % 4) + data)
        out.extend(b"\0" * (-len(out) % 4))

    for number, (name, mode, data) in enumerate(entries, start=1):
        entry(number, name, mode, data)
    entry(0, "TRAILER!!!", 0, b"")
    return bytes(out)


def initramfs(image: str, busybox: str, block2mtd: str) -> bytes:
    modules = os.path.join(image, "lib", "modules", KERNEL_RELEASE)
    entries: List[Tuple[str, int, bytes]] = []
    for d in ("bin", "dev", "proc", "sys", "modules"):
        entries.append((d, 0o40755, b""))

    def read(path: str) -> bytes:
        with open(path, "rb") as f:
            return f.read()

    entries.append(("init", 0o100755, read(os.path.join(GUEST, "init"))))
    entries.append(("bin/busybox", 0o100755, read(busybox)))
    entries.append(("bin/sh", 0o120777, b"busybox"))
    for path in MODULES + LATE_MODULES:
        entries.append((f"modules/{os.path.basename(path)}", 0o100644,
                        read(os.path.join(modules, path))))
    entries.append(("modules/block2mtd.ko", 0o100644, read(block2mtd)))
    listing = "".join(os.path.basename(path)[:-len(".ko")] + "\n" for path in MODULES)
    entries.append(("modules.list", 0o100644, listing.encode()))
    entries.append(("erase-size", 0o100644, f"{ERASE_SIZE}\n".encode()))
    entries.append(("sim-size", 0o100644, f"{SIM_SIZE}\n".encode()))
    return gzip.compress(cpio_newc(entries), mtime=0)


def build(out: str) -> None:
    out = os.path.abspath(out)
    debs = os.path.join(out, "debs")
    image = os.path.join(out, "image")
    headers = os.path.join(out, "headers")
    busybox_root = os.path.join(out, BUSYBOX_PACKAGE)
    for package, version, arch, into in (
            (IMAGE_PACKAGE, PACKAGE_VERSION, "armhf", image),
            (HEADERS_PACKAGE, PACKAGE_VERSION, "armhf", headers),
            (BUSYBOX_PACKAGE, "", "armhf", busybox_root)):
        if not os.path.isdir(into):
            unpack(deb(debs, package, version, arch), into + ".new")
            os.rename(into + ".new", into)
    block2mtd = build_module(out, image, headers)
    busybox = os.path.join(busybox_root, "bin", "busybox")
    with open(os.path.join(out, "initrd.img.new"), "wb") as f:
        f.write(initramfs(image, busybox, block2mtd))
    os.rename(os.path.join(out, "initrd.img.new"), os.path.join(out, "initrd.img"))
    shutil.copyfile(os.path.join(image, "boot", f"vmlinuz-{KERNEL_RELEASE}"),
                    os.path.join(out, "vmlinuz"))
    shutil.copyfile(busybox, os.path.join(out, "busybox"))
    os.chmod(os.path.join(out, "busybox"), 0o755)


def main() -> None:
    parser = argparse.ArgumentParser(prog="python3 -m workstation.vm.kernel",
                                     description="The virtual router's kernel and initramfs.")
    parser.add_argument("out", help="the folder to build in (kept as a cache)")
    args = parser.parse_args()
    try:
        build(args.out)
    except BuildError as error:
        print(f"vrouter: {error}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
