/*
 * Walks the tables of leftover files and unlinks each path, then runs the removal commands for
 * whole directory trees, writing a progress line to the upgrade log ahead of each of the two
 * stages.
 */
#include "upgrader/utils/Legacy18Cleanup.h"

#include <unistd.h>

#include <string>

#include "upgrader/utils/Legacy18Files.h"
#include "upgrader/utils/Shell.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::utils {

namespace {

constexpr const char* kFilesMessage = "Removing unused 1.8 files";
constexpr const char* kDirectoriesMessage = "Removing unused 1.8 dirs";

}  // namespace

bool Post1_9UpgradeCleanup() {
    LogToUpgradeLog(kFilesMessage);
    for (const Legacy18FileGroup& group : kLegacy18FileGroups) {
        // The group carries its table as a bare pointer, so count is the only bound on this loop.
        for (size_t i = 0; i < group.count; ++i) {
            // Most of the list is absent on any one router: failures are expected.
            (void)unlink((std::string(group.directory) + group.entries[i]).c_str());
        }
    }
    // Written between the two loops, so it marks the point in the log where the unlink calls are
    // finished.
    LogToUpgradeLog(kDirectoriesMessage);
    // Trees need a command of their own because unlink does not remove directories.
    for (const char* command : kLegacy18DirectoryCommands) {
        (void)RunShellCommand(command);
    }
    // Results of the single removals are dropped above, so the return value says only that both
    // passes ran to their end.
    return true;
}

}  // namespace vexo::upgrader::utils
