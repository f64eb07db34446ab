// The package tool's commands: create, info, verify, extract, keygen and sign.
#pragma once

#include "upgrade-pack/PackArguments.h"

namespace vexo::upgradePack {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

// Carries out the command that invocation asks for and returns the exit
// status: kSuccess, or kFailure with the reason on standard error.
int RunCommand(const Invocation& invocation);

}  // namespace vexo::upgradePack
