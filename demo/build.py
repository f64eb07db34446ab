"""Setting this machine up and building what a simulated upgrade runs."""

import os
import subprocess


# The command running now, for the progress shown on a terminal.
current = ["setting up"]


def _run(source, *command):
    current[0] = " ".join(command)
    subprocess.run(command, cwd=source, check=True, stdout=subprocess.DEVNULL)


def set_up(source, armhf):
    """The Debian packages, this machine's build (the package tool, and the
    router for a sample run) and, for ARM routers, the armhf release
    programs and the simulated router that runs them under emulation."""
    _run(source, "sh", "setup/install-deps")
    _run(source, "cmake", "--preset", "native")
    _run(source, "cmake", "--build", "--preset", "native")
    if armhf:
        _run(source, "sh", "setup/release-armhf")
        if not os.path.isfile(f"{source}/build-armhf/build.ninja"):
            _run(source, "cmake", "--preset", "armhf")
        _run(source, "cmake", "--build", "--preset", "armhf", "--target", "simulated-router")


def keyed_router(source, armhf, key_files):
    """The router's programs built with the package keys of KEY_FILES
    (UPGRADER_PACKAGE_KEYS); returns the build folder. The keys file is
    rewritten only when its text changes, so an unchanged set rebuilds
    nothing."""
    build = "build-armhf-release-keyed" if armhf else "build-keyed"
    os.makedirs(f"{source}/{build}", exist_ok=True)
    keys = f"{source}/{build}/package-keys.pem"
    text = "".join(open(k, encoding="ascii", errors="replace").read() for k in key_files)
    if not os.path.isfile(keys) or open(keys, encoding="ascii", errors="replace").read() != text:
        with open(keys, "w", encoding="ascii", errors="replace") as f:
            f.write(text)
    _run(source, "cmake", "--preset", "armhf-release" if armhf else "native", "-B", build,
         "-DVEXO_BUILD_TESTS=OFF", f"-DUPGRADER_PACKAGE_KEYS={keys}")
    _run(source, "cmake", "--build", build, "--target", "upgrader", "led-flasher")
    return f"{source}/{build}"
