#include "upgrader/RunEnding.h"

#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <iterator>

#include "upgrader/LastingLog.h"
#include "upgrader/ServiceQuiescing.h"
#include "upgrader/WatchdogReboot.h"
#include "upgrader/utils/Shell.h"

using vexo::upgrader::utils::RunShellCommand;

namespace {

enum class Step {
    RestorePrograms,  // EnableAutoStartBinaries
    FixUpConsole,     // mask the serial console's login unit
    ReturnLog,        // the working log replaces the lasting log, then goes
};

struct EndingSteps {
    RunEnding ending;
    std::initializer_list<Step> steps;  // in this order, before SyncAndReboot
    int exitStatus;
};

// One row per ending, in the order of RunEnding.
constexpr EndingSteps kEndings[] = {
    {RunEnding::ArgumentsMissing, {Step::ReturnLog}, 0},
    {RunEnding::Abort, {Step::RestorePrograms, Step::ReturnLog}, 0},
    {RunEnding::Installation, {Step::FixUpConsole, Step::ReturnLog, Step::RestorePrograms}, 1},
};

constexpr bool RowsInOrder() {
    for (size_t i = 0; i < std::size(kEndings); ++i) {
        if (static_cast<size_t>(kEndings[i].ending) != i) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInOrder(), "one row per ending, in the order of RunEnding");

// The serial console's login unit ends up masked either way: a link from
// /etc/systemd/system/ to /dev/null is what masking means.
constexpr const char* k1889RemovedUnits[] = {
    "/etc/systemd/system/default.target",
    "/etc/systemd/system/getty.target.wants/user@example.com",
};
constexpr const char* k1889MaskedUnit = "/etc/systemd/system/user@example.com";
constexpr const char* kMaskTarget = "/dev/null";
constexpr const char* k19ConsoleCommands[] = {
    "systemctl preset-all",
    "systemctl mask user@example.com",
};

void FixUpConsole(bool is1889Origin) {
    if (is1889Origin) {
        for (const char* unit : k1889RemovedUnits) {
            (void)unlink(unit);
        }
        (void)symlink(kMaskTarget, k1889MaskedUnit);
    } else {
        for (const char* command : k19ConsoleCommands) {
            (void)RunShellCommand(command);
        }
    }
}

void Take(Step step, bool is1889Origin) {
    switch (step) {
        case Step::RestorePrograms:
            (void)EnableAutoStartBinaries();
            return;
        case Step::FixUpConsole:
            FixUpConsole(is1889Origin);
            return;
        case Step::ReturnLog:
            ReturnLog();
            return;
    }
}

}  // namespace

int EndRun(RunEnding ending, const std::string& feederPath, const std::string& flasherPath,
           bool is1889Origin) {
    const EndingSteps& row = kEndings[static_cast<size_t>(ending)];
    for (const Step step : row.steps) {
        Take(step, is1889Origin);
    }
    return SyncAndReboot(feederPath, flasherPath, row.exitStatus);
}
