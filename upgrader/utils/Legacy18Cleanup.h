// Removal of what 1.8 firmware left behind on a router that runs 1.9 or later.
#pragma once

namespace vexo::upgrader::utils {

// Deletes each file of kLegacy18FileGroups with unlink (a link goes, its
// target stays; a directory in the file list stays), then runs each command
// of kLegacy18DirectoryCommands. Nothing is checked first and no failure
// stops it; only its two progress lines are logged. Always true.
bool Post1_9UpgradeCleanup();

}  // namespace vexo::upgrader::utils
