// The staged free-space cleanup of the router family the upgrader serves.
#pragma once

#include "upgrader/cleanup/CleanupBase.h"

namespace vexo::upgrader::cleanup {

class CleanupK7XXX : public CleanupBase {
public:
    explicit CleanupK7XXX(unsigned int requiredFreeSpace);
    ~CleanupK7XXX() override;

    // Trims oversized logs, then deletes static files, other kernels'
    // modules, rotated logs oldest first, extra programs and old libraries,
    // and at last empties the live logs, measuring after each stage and
    // stopping once the required space is free (done set to true). Each
    // stage is in the upgrade log. Always true: not reaching the required
    // space leaves done as passed.
    [[nodiscard]] bool PerformCleanup(bool& done) override;
};

}  // namespace vexo::upgrader::cleanup
