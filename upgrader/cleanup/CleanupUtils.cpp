#include "upgrader/cleanup/CleanupUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::cleanup::utils {

namespace {

// A file's name is the prefix, its number in at least `digits` digits (with
// leading zeros) and the suffix: "/var/log/messages.%d.gz", say. The format
// stays a literal, so the compiler checks it.
struct Series {
    const char* prefix;
    int digits;
    const char* suffix;
    int first;  // probed first: the oldest possible file
    int last;
};

// Indexed by RotatedLog. The 32-byte name buffer fits the longest name, a
// home log's 27 characters.
constexpr Series kSeries[] = {
    {"/home/logs/log-", 5, ".txt.gz", 0, 9999},
    {"/var/log/messages.", 1, ".gz", 50, 1},
    {"/var/log/sys.log.", 1, ".gz", 50, 1},
};
constexpr size_t kNameBufferSize = 32;

constexpr const char* kKernelVersionPath = "/proc/version";
constexpr size_t kKernelVersionBytes = 128;

bool FindTime(RotatedLog series, long& time) {
    std::string path;
    if (!FindEarliestRotatedLog(series, path)) {
        return false;
    }
    time = static_cast<long>(vexo::upgrader::utils::FileModificationTime(path));
    return true;
}

bool UnlinkEarliest(RotatedLog series) {
    std::string path;
    if (!FindEarliestRotatedLog(series, path)) {
        return false;
    }
    // Fire and forget: a file that stays is found again by the next Find.
    (void)unlink(path.c_str());
    return true;
}

}  // namespace

bool FindEarliestRotatedLog(RotatedLog series, std::string& path) {
    const Series& s = kSeries[static_cast<int>(series)];
    const int step = s.first <= s.last ? 1 : -1;
    char name[kNameBufferSize];
    for (int number = s.first;; number += step) {
        std::snprintf(name, sizeof(name), "%s%0*d%s", s.prefix, s.digits, number, s.suffix);
        if (vexo::upgrader::utils::FileExists(name)) {
            path = name;
            return true;
        }
        if (number == s.last) {
            return false;
        }
    }
}

bool FindEarliestVarLogSyslogTime(long& time) { return FindTime(RotatedLog::VarLogSyslog, time); }

bool FindEarliestVarLogMessageTime(long& time) { return FindTime(RotatedLog::VarLogMessage, time); }

bool FindEarliestHomeLogTime(long& time) { return FindTime(RotatedLog::HomeLog, time); }

bool UnlinkEarliestVarLogSyslogTime() { return UnlinkEarliest(RotatedLog::VarLogSyslog); }

bool UnlinkEarliestVarLogMessage() { return UnlinkEarliest(RotatedLog::VarLogMessage); }

bool UnlinkEarliestHomeLogFile() { return UnlinkEarliest(RotatedLog::HomeLog); }

bool MatchesKernelVersion(const std::string& text, bool& matches) {
    const vexo::upgrader::utils::FileDescriptor fd(open(kKernelVersionPath, O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) {
        vexo::upgrader::utils::LogToUpgradeLog("Unable to open /proc/version");
        return false;
    }
    char buffer[kKernelVersionBytes] = {};
    const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
    if (n <= 0) {
        vexo::upgrader::utils::LogToUpgradeLog("Unsuccessful read from /proc/version");
        return false;
    }
    matches = std::string(buffer, static_cast<size_t>(n)).find(text) != std::string::npos;
    return true;
}

}  // namespace vexo::upgrader::cleanup::utils
