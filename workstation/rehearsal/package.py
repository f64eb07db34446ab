"""The package of a simulated upgrade: this run's keys, the sample package,
and the package's signature as upgrade-pack and the router see it."""

import base64
import hashlib
import json
import os
import subprocess
from typing import Optional

from workstation.settings import Room

ED25519_PUBLIC_KEY_BYTES = 32
KEY_ID_BYTES = 8  # of the SHA-256 of the raw public key, as the trailer names it

SAMPLE_FILES = (("uImage", "sample kernel image\n"), ("rootfs.ubi", "sample root filesystem\n"),
                ("manifest", "sample manifest\n"), ("fs-validator", None),
                ("filesystem.db", "sample filesystem database for 2.0.0.1\n"))
# A package is larger than 20 MiB: the sample's root filesystem is padded
# with zeros (sparse). A signature must end the file, so the padding is
# inside the package, not after it.
SAMPLE_ROOTFS_SIZE = 21 << 20
SAMPLE_INSTALLER_RECORD = "/var/log/sample-installer.log"


def key_ids(path):
    """The key id of each public key in a PEM file."""
    ids: list[str] = []
    lines: list[str] = []
    inside = False
    with open(path, encoding="ascii", errors="replace") as f:
        for line in f:
            line = line.strip()
            if line == "-----BEGIN PUBLIC KEY-----":
                inside, lines = True, []
            elif line == "-----END PUBLIC KEY-----" and inside:
                inside = False
                raw = base64.b64decode("".join(lines), validate=False)[-ED25519_PUBLIC_KEY_BYTES:]
                ids.append(hashlib.sha256(raw).hexdigest()[:2 * KEY_ID_BYTES])
            elif inside:
                lines.append(line)
    return ids


def make_keys(pack, folder):
    """This run's key pairs, the demo key and another one, in FOLDER."""
    os.mkdir(folder, 0o700)
    for name in ("demo", "other"):
        subprocess.run([pack, "keygen", f"{folder}/{name}.key", f"{folder}/{name}.pub"],
                       check=True, stdout=subprocess.DEVNULL)


def sample_installer(status, on_image):
    """The sample installer: records how it was started into the router and,
    on a field router's root, changes the firmware's files as a release's
    installer does."""
    text = ("#!/bin/sh\n"
            "# Sample installer: records the database it was given"
            f"{' and installs it with the version file' if on_image else ''}, then exits {status}.\n"
            "database=\n"
            "read -r database < \"$1\" || true\n"
            "printf 'started as %s %s; database: %s\\n' \"$0\" \"$1\" \"$database\" >> "
            f"{SAMPLE_INSTALLER_RECORD}\n")
    if on_image:
        text += ("printf '2.0.0.1\\n' > /etc/vexo_version\n"
                 "mkdir -p /usr/lib/vexo\n"
                 "cp \"$1\" /usr/lib/vexo/filesystem.db\n")
    return text + f"exit {status}\n"


def make_sample(pack, folder, out, sign_key, installer_status, on_image, file_date):
    os.mkdir(folder)
    arguments = []
    for name, text in SAMPLE_FILES:
        path = f"{folder}/{name}"
        with open(path, "w", encoding="utf-8") as f:
            f.write(text if text is not None else sample_installer(installer_status, on_image))
        if name == "rootfs.ubi":
            os.truncate(path, SAMPLE_ROOTFS_SIZE)
        arguments += ["--file", f"{name}={path}"]
    signing = ["--sign-key", sign_key] if sign_key else []
    subprocess.run([pack, "-q", "create", out] + signing + [
        "--header", "version=1", "--header", "upgradeName=Sample upgrade to 2.0.0.1",
        "--header", "releaseName=2.0.0.1", "--header", f"fileDate={file_date}",
        "--header", "upgradeId=2001"] + arguments, check=True)


def room(pack: str, package: str) -> Optional[Room]:
    """The room the router needs for the package, as upgrade-pack info
    tells it; None when it tells none (the package is not valid or lacks
    its installer or database)."""
    done = subprocess.run([pack, "-q", "info", "--json", package], capture_output=True, text=True)
    try:
        found = json.loads(done.stdout).get("room")
    except ValueError:
        return None
    return Room(found["ramDisk"], found["workingPlace"]) if found else None


def signature(pack, package, keys):
    """The package's signature state, key id, security counter and trailer
    format, checked with KEYS (PEM files) as the router checks it."""
    command = [pack, "-q", "info", "--json"]
    for key in keys:
        command += ["--key", key]
    done = subprocess.run(command + [package], capture_output=True, text=True)
    try:
        info = json.loads(done.stdout)
    except ValueError:
        return {"state": "unreadable", "error": done.stderr.strip() or None, "keyId": None,
                "securityCounter": None, "format": None}
    if not info.get("valid"):
        return {"state": "not valid", "error": info.get("error"), "keyId": None,
                "securityCounter": None, "format": None}
    found = info.get("signature") or {}
    return {"state": found.get("state"), "error": None, "keyId": found.get("keyId"),
            "securityCounter": found.get("securityCounter"), "format": found.get("format")}


def installer_head(pack: str, package: str, folder: str) -> bytes:
    """The first bytes of the package's installer (inner file 3), as the
    router would extract it; empty when it cannot be extracted."""
    target = os.path.join(folder, "installer")
    done = subprocess.run([pack, "-q", "extract", package, "3", target], capture_output=True)
    if done.returncode != 0:
        return b""
    with open(target, "rb") as f:
        head = f.read(20)
    os.unlink(target)
    return head
