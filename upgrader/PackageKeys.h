// The public keys whose signatures the router accepts on an upgrade package,
// compiled in from the file that the build variable UPGRADER_PACKAGE_KEYS
// names. Each program that runs an upgrade links one generated table.
#pragma once

#include <vector>

#include "upgradeFile/PackageSignature.h"

namespace vexo::upgrader {

// Empty when the router was built without keys: it then checks no signature.
std::vector<upgradeFile::signature::PublicKey> PackageKeys();

}  // namespace vexo::upgrader
