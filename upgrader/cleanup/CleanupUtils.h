// The rotated logs that the staged cleanup prunes oldest first, and the
// running kernel's version.
#pragma once

#include <string>

namespace vexo::upgrader::cleanup::utils {

// The three numbered series of compressed logs, in the order the staged
// cleanup looks at them:
//   home logs    /home/logs/log-00000.txt.gz .. log-09999.txt.gz, lowest number oldest
//   messages     /var/log/messages.1.gz .. messages.50.gz, highest number oldest
//   system log   /var/log/sys.log.1.gz .. sys.log.50.gz, highest number oldest
// A file of a series is a regular file (links followed); gaps are skipped.
enum class RotatedLog { HomeLog, VarLogMessage, VarLogSyslog };

// The path of the series' oldest file, the one its Find reports and its
// Unlink deletes. False, with path unchanged, when the series has no file.
[[nodiscard]] bool FindEarliestRotatedLog(RotatedLog series, std::string& path);

// True when the series has a file; time then holds the oldest file's
// modification time (0 when its status cannot be read). Unchanged on false.
[[nodiscard]] bool FindEarliestVarLogSyslogTime(long& time);
[[nodiscard]] bool FindEarliestVarLogMessageTime(long& time);
[[nodiscard]] bool FindEarliestHomeLogTime(long& time);

// Deletes the series' oldest file. True when the series had a file, whether
// or not the deletion succeeded; false when it had none.
bool UnlinkEarliestVarLogSyslogTime();
bool UnlinkEarliestVarLogMessage();
bool UnlinkEarliestHomeLogFile();

// True when the first 128 bytes of /proc/version could be read; matches then
// tells whether text occurs in them (case-sensitive). On false a line is in
// the upgrade log and matches is left unchanged.
[[nodiscard]] bool MatchesKernelVersion(const std::string& text, bool& matches);

}  // namespace vexo::upgrader::cleanup::utils
