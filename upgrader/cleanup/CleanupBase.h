// Free-space accounting of the root filesystem, shared by the cleanup
// strategies of the device families.
#pragma once

#include <cstdint>

namespace vexo::upgrader::cleanup {

class CleanupBase {
public:
    // requiredFreeSpace: the bytes that must be free on "/" for the upgrade.
    explicit CleanupBase(unsigned int requiredFreeSpace);
    virtual ~CleanupBase();

    CleanupBase(const CleanupBase&) = delete;
    CleanupBase& operator=(const CleanupBase&) = delete;

    // Free bytes of "/" at the last successful measurement; 0 before any.
    unsigned int FreeSpace() const;
    unsigned int FreeSpaceRequired() const;
    // Compares the stored values; does not measure. Equality is enough.
    bool EnoughFreeSpace() const;

    // Syncs and measures "/". On false the previous measurement is kept.
    [[nodiscard]] bool CalculateFreespace();

    // Measures; on true, required tells whether the free space is below the
    // required amount. On false required is left unchanged.
    [[nodiscard]] virtual bool RequireCleanup(bool& required);

    // The family's cleanup. The caller passes done as false; it is set to
    // true once the required space is free. False means the cleanup itself
    // failed. FreeSpace() afterwards is the last measurement.
    [[nodiscard]] virtual bool PerformCleanup(bool& done) = 0;

private:
    uint32_t freeSpace_ = 0;
    const uint32_t requiredFreeSpace_;
};

}  // namespace vexo::upgrader::cleanup
