// The installation phase: the last phase of an upgrade run, from the uploaded
// package to the installer's outcome and the run's ending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgradeFile/PackageSignature.h"
#include "upgrader/RunEnding.h"

namespace vexo::upgrader::cleanup {
class CleanupBase;
}

// Free space on the root filesystem that an upgrade asks for: the cleanup
// works towards it, and the installation writes uncompressed only with this
// much free.
inline constexpr uint32_t kRequiredFreeSpace = 0x9600000;  // 150 MiB

// Looks in directory for the first entry, in listing order, whose name begins
// with "ud" and which is a regular file (not a link) larger than 20 MiB and
// smaller than 2 GiB. The path is composed as "<directory>/<name>", with the
// whole name. True with the path stored; false with packagePath unchanged.
[[nodiscard]] bool FindUpgradeFile(const std::string& directory, std::string& packagePath);

// Finds, verifies and extracts the package and runs its installer, and
// returns the ending reached: RunEnding::Abort when no package can be found
// or read, or keys are given and none of them signed it or its security
// counter is below the router's (upgrader/SecurityCounter.h); otherwise
// RunEnding::Installation, whatever the extraction or the installer did. A
// keyed router that installed a package successfully keeps its counter. The
// cleanup object holds the last free-space measurement of the root
// filesystem.
[[nodiscard]] RunEnding InstallUpgrade(
    bool is1889Origin, const vexo::upgrader::cleanup::CleanupBase& cleanup,
    const std::vector<vexo::upgradeFile::signature::PublicKey>& keys);
