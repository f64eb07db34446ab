// The upgrade log: the one lasting record of an upgrade run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vexo::upgrader::utils {

// The working file every line is appended to, and the lasting file the run
// makes it from and returns it to (the run does that, not this module).
inline constexpr const char* kUpgradeLogPath = "/tmp/upgrade_log";
inline constexpr const char* kLastingUpgradeLogPath = "/var/log/upgrade_log";
// The working file's mode when a line creates it (under the umask).
inline constexpr mode_t kUpgradeLogMode = 0666;

// Appends "<stamp> - <message>\n" to the working file, stamped with the local
// time as YYYYMMD[D] HH:MM:SS. True when the whole line was written; false,
// with no other effect, when the file cannot be opened or the write is short.
// Only root's own regular file there is written: a link, a FIFO or another
// user's file at the working path gives false, untouched.
bool LogToUpgradeLog(const std::string& message);

// The same for a message given in at most kMaxLogParts parts, which it joins
// without allocating: for code that runs inside the C library (a tree walk's
// callback), through which no exception may unwind. False, writing nothing,
// for more parts.
inline constexpr size_t kMaxLogParts = 6;
bool LogPartsToUpgradeLog(std::initializer_list<std::string_view> parts);

// Where the log lines go. The upgrader never changes it; tools that run off
// the router (the package tool) set it once at start, so that they never
// write a workstation's /tmp/upgrade_log.
enum class UpgradeLogDestination { WorkingFile, StandardError, Discard };
void SetUpgradeLogDestination(UpgradeLogDestination destination);

}  // namespace vexo::upgrader::utils
