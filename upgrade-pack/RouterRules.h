// What the router's installation takes, beyond the format its reader checks.
// The upgrade run keeps these to itself (upgrader/Installation.cpp), so the
// tool names them here, once, as the router applies them.
#pragma once

#include <cstdint>

namespace vexo::upgradePack::router {

// The search takes an upload only when it is larger than the first and
// smaller than the second.
constexpr uint64_t kMinimumSize = 0x1400000;        // 20 MiB
constexpr uint64_t kSizeLimit = uint64_t{1} << 31;  // 2 GiB
// The inner file run as the installer, and the one handed to it.
constexpr uint32_t kInstallerIndex = 3;
constexpr uint32_t kDatabaseIndex = 4;
// Where the router holds them: the upload in its RAM disk, and the installer
// and the database side by side in the working place of its firmware until
// the installer has ended.
constexpr const char* kRamDisk = "/tmp/ramdisk/";
constexpr const char* kWorkingPlace19 = "/home/tmp";
constexpr const char* kWorkingPlace1889 = "/tmp";

}  // namespace vexo::upgradePack::router
