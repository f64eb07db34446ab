// The upgrade log's two places in a run: the lasting log on the flash
// (/var/log/upgrade_log), which keeps the earlier runs' lines for the whole
// run and is only ever replaced whole, and the working log in RAM
// (/tmp/upgrade_log), to which every line is appended. A power cut or a
// watchdog reset at any moment leaves the lasting log with the earlier
// runs' lines and every line logged before the run's last sync.
#pragma once

#include <string>

// Start of a run: the working log becomes a copy of the lasting log, in a
// file of root's that takes the place of whatever stood at its name.
// Without a lasting log, root's own working log is kept and anything else
// there removed. A room left on the flash by a run that was cut goes.
void StartWorkingLog();

// Before the installer, which may fill the flash: keeps room on the flash
// for the lasting log's later replacements (a file beside it of the working
// log's size and a margin, of bytes that no compression shrinks). A
// replacement that finds no room gives it back and tries once more. False,
// with reason, when the room cannot be made.
[[nodiscard]] bool MakeRoomForLog(std::string& reason);

// Where the run syncs: flushes the filesystems, then replaces the lasting
// log by the working log. True when the lasting log then holds every line
// logged so far; otherwise it is as it was, the next sync tries again and
// reason says why.
bool SyncWithLog(std::string& reason);
void SyncWithLog();

// The log's return, at every ending: replaces the lasting log by the working
// log, then removes the working log and the room, and flushes the
// filesystems. When the replacement fails, the lasting log is as it was,
// "Unable to move upgrade_log back to /var/log/" goes to the working log and
// it stays.
void ReturnLog();
