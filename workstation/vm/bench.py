"""The virtual router's figures on this machine: how long its kernel takes
to reach the router's PID 1, a short command's whole run (the flash image,
the boot and the boot that reads the flash back), and the default rehearsal
(./demo/simulated-upgrade --vm). Targets: 6 s to PID 1, 60 s for the
rehearsal (docs/simulated-upgrade.md has the figures measured).

    python3 -m workstation.vm.bench SIMROUTER IMAGE

SIMROUTER is the armhf build's launcher, IMAGE a field router's root
(setup/field-router-image). Run it on an otherwise idle machine.
"""

import os
import subprocess
import sys
import time
from typing import List, Tuple

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
DEMO = os.path.join(SOURCE, "demo", "simulated-upgrade")
BOOT_TARGET_SECONDS = 6.0
REHEARSAL_TARGET_SECONDS = 60.0


def timed(command: List[str]) -> Tuple[float, str]:
    began = time.monotonic()
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            errors="replace")
    took = time.monotonic() - began
    if result.returncode != 0:
        sys.exit(f"bench: {' '.join(command)} failed ({result.returncode}):\n{result.stderr}")
    return took, result.stdout


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    simrouter, image = sys.argv[1:3]
    took, shown = timed([simrouter, "--vm", "--image", image, "--", "cat", "/proc/uptime"])
    boot = float(shown.split()[0])
    print(f"kernel start to the router's PID 1: {boot:.1f} s (target {BOOT_TARGET_SECONDS:.0f} s)")
    print(f"a short command's whole run: {took:.1f} s")
    took, _ = timed([DEMO, "--vm", "--no-build", "--quiet"])
    print(f"the default rehearsal: {took:.1f} s (target {REHEARSAL_TARGET_SECONDS:.0f} s)")


if __name__ == "__main__":
    main()
