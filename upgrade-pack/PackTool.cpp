#include "upgrade-pack/PackTool.h"

#include <iostream>

#include "upgrade-pack/PackArguments.h"
#include "upgrade-pack/PackCommands.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgradePack {

using upgrader::utils::SetUpgradeLogDestination;
using upgrader::utils::UpgradeLogDestination;

int RunPackTool(const std::vector<std::string>& args) {
    Invocation invocation;
    std::string problem;
    const bool understood = ParseArguments(args, invocation, problem);
    // Set before any reader runs: on a workstation the upgrade log file is
    // not ours to write.
    SetUpgradeLogDestination(invocation.quiet ? UpgradeLogDestination::Discard
                                              : UpgradeLogDestination::StandardError);
    if (!understood) {
        std::cerr << "upgrade-pack: " << problem << "\n" << UsageOf(invocation.commandName);
        return kUsageError;
    }
    return RunCommand(invocation);
}

}  // namespace vexo::upgradePack
