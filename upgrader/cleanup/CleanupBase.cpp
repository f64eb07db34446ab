/*
 * Holds one stored free-space figure that CalculateFreespace refreshes, directly or through
 * RequireCleanup; the getters and EnoughFreeSpace only read it, so measure again after deleting
 * files.
 */
#include "upgrader/cleanup/CleanupBase.h"

#include <unistd.h>

#include "upgrader/utils/FileUtils.h"

namespace vexo::upgrader::cleanup {

namespace {

constexpr const char* kRootPath = "/";

}  // namespace

CleanupBase::CleanupBase(unsigned int requiredFreeSpace) : requiredFreeSpace_(requiredFreeSpace) {}

CleanupBase::~CleanupBase() = default;

unsigned int CleanupBase::FreeSpace() const { return freeSpace_; }

unsigned int CleanupBase::FreeSpaceRequired() const { return requiredFreeSpace_; }

bool CleanupBase::EnoughFreeSpace() const { return freeSpace_ >= requiredFreeSpace_; }

bool CleanupBase::CalculateFreespace() {
    // Space changed by writes still in memory may not show in the figures until flushed.
    sync();
    return vexo::upgrader::utils::MountFreeSpace(kRootPath, freeSpace_);
}

bool CleanupBase::RequireCleanup(bool& required) {
    if (!CalculateFreespace()) {
        return false;
    }
    // The exact opposite of EnoughFreeSpace: with 100 required, 99 free gives true and 100 gives
    // false.
    required = freeSpace_ < requiredFreeSpace_;
    return true;
}

}  // namespace vexo::upgrader::cleanup
