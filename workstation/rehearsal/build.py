"""Setting this machine up and building what a simulated upgrade runs."""

import os
import subprocess

from workstation.settings import BUILD_VARIABLES, BuildFolders

# The command running now, for the progress shown on a terminal.
current = ["setting up"]


def _run(source: str, *command: str) -> None:
    current[0] = " ".join(command)
    subprocess.run(command, cwd=source, check=True, stdout=subprocess.DEVNULL)


def _preset_folder(source: str, folder: str, role: str) -> bool:
    """True when FOLDER is the preset's own, which the set-up builds; a
    folder named by the environment is the caller's build, used as it is."""
    return folder == os.path.join(source, BUILD_VARIABLES[role][1])


def set_up(source: str, folders: BuildFolders, armhf: bool) -> None:
    """The Debian packages, this machine's build (the package tool, and the
    router for a sample run) and, for ARM routers, the armhf release
    programs and the simulated router that runs them under emulation."""
    _run(source, "sh", "setup/install-deps")
    if _preset_folder(source, folders.host, "host"):
        _run(source, "cmake", "--preset", "native")
        _run(source, "cmake", "--build", "--preset", "native")
    if armhf:
        if _preset_folder(source, folders.release, "release"):
            _run(source, "sh", "setup/release-armhf")
        if _preset_folder(source, folders.armhf, "armhf"):
            if not os.path.isfile(f"{folders.armhf}/build.ninja"):
                _run(source, "cmake", "--preset", "armhf")
            _run(source, "cmake", "--build", "--preset", "armhf", "--target", "simulated-router")


def keyed_router(source: str, folders: BuildFolders, armhf: bool, key_files: list[str]) -> str:
    """The router's programs built with the package keys of KEY_FILES
    (UPGRADER_PACKAGE_KEYS); returns the build folder. The keys file is
    rewritten only when its text changes, so an unchanged set rebuilds
    nothing."""
    build = folders.keyed(armhf)
    os.makedirs(build, exist_ok=True)
    keys = f"{build}/package-keys.pem"
    text = ""
    for k in key_files:
        with open(k, encoding="ascii", errors="replace") as f:
            text += f.read()
    old = None
    if os.path.isfile(keys):
        with open(keys, encoding="ascii", errors="replace") as f:
            old = f.read()
    if old != text:
        with open(keys, "w", encoding="ascii", errors="replace") as f:
            f.write(text)
    _run(source, "cmake", "--preset", "armhf-release" if armhf else "native", "-B", build,
         "-DVEXO_BUILD_TESTS=OFF", f"-DUPGRADER_PACKAGE_KEYS={keys}")
    _run(source, "cmake", "--build", build, "--target", "upgrader", "led-flasher")
    return build
