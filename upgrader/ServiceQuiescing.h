// Stopping the router's services around an upgrade run and keeping them from
// coming back.
#pragma once

#include <ctime>
#include <string>

// Stage 1, before the origin check: leaves the markers that tell the router
// an upgrade is under way, asks the service manager to stop and sets the
// auto-start programs aside.
void AnnounceUpgrade();

// Stage 2, once the origin is accepted: kills the router's daemons, removes
// stale uploads from /tmp/ and starts the watchdog feeder and the LED flasher
// in the background, each as its path followed by " &".
void ShutDownServices(const std::string& feederPath, const std::string& flasherPath);

// Removes every entry directly in /tmp/ whose name begins with "ud", except
// those that continue with the decimal digits of N, N - 1 or N + 1, where N
// is now / 1000. Directories go with their contents; names are taken
// verbatim and symbolic links are removed themselves, never followed.
void RemoveStaleUploads(time_t now);

// Renames the three auto-start programs to their set-aside names, stopping at
// the first failure; true when all three were set aside. After an earlier
// run that left the start marker (earlierRunUnfinished), a set-aside copy
// already there is kept and the program in place beside it removed, never
// renamed over it.
bool DisableAutoStartBinaries(bool earlierRunUnfinished);

// Puts the set-aside programs back. Once the start marker is gone (the
// installation succeeded) a program in place wins over its set-aside copy,
// which is then deleted; while it stays, the set-aside copy replaces the
// program in place. After the first failed restore no further program is
// restored. True when nothing failed.
bool EnableAutoStartBinaries();
