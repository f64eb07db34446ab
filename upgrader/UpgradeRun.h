// One upgrade run of the router: from the uploaded package to the reboot.
#pragma once

#include <string>

namespace vexo::upgrader::cleanup {
class CleanupBase;
}

// The run as the upgrader program makes it: argv[1] is the watchdog feeder's
// path, argv[2] the LED flasher's, further arguments are ignored. Every
// ending goes through SyncAndReboot; the result is 0 when the run ended
// before a package was read, 1 once one was read (whatever the installer
// did), and is only seen when the watchdog does not reset the board.
int RunUpgrade(int argc, const char* const argv[]);

// The same run with the free-space cleanup given, which must require
// kRequiredFreeSpace (upgrader/Installation.h) on the root filesystem.
int RunUpgrade(int argc, const char* const argv[], vexo::upgrader::cleanup::CleanupBase& cleanup);

// The abort ending of every failure before a package was read: restores the
// auto-start programs, moves the upgrade log back and reboots with exit
// status 0. Returns SyncAndReboot's result.
int AbortUpgrade(const std::string& feederPath, const std::string& flasherPath);
