// One upgrade run of the router: from the uploaded package to the reboot.
#pragma once

#include <vector>

#include "upgradeFile/PackageSignature.h"

namespace vexo::upgrader::cleanup {
class CleanupBase;
}

// The run as the upgrader program makes it: argv[1] is the watchdog feeder's
// path, argv[2] the LED flasher's, further arguments are ignored. A package
// is installed only when one of keys signed it; with no keys, no signature
// is checked. Every ending is a RunEnding (upgrader/RunEnding.h) and goes
// through SyncAndReboot; the result is 0 when the run ended before a package
// was read, 1 once one was read (whatever the installer did), and is only
// seen when the watchdog does not reset the board. The run sets the
// process's umask to 022 before it creates anything.
int RunUpgrade(int argc, const char* const argv[],
               const std::vector<vexo::upgradeFile::signature::PublicKey>& keys);

// The same run with the free-space cleanup given, which must require
// kRequiredFreeSpace (upgrader/Installation.h) on the root filesystem.
int RunUpgrade(int argc, const char* const argv[],
               const std::vector<vexo::upgradeFile::signature::PublicKey>& keys,
               vexo::upgrader::cleanup::CleanupBase& cleanup);
