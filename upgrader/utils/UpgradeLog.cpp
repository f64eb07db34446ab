#include "upgrader/utils/UpgradeLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

namespace {

UpgradeLogDestination gDestination = UpgradeLogDestination::WorkingFile;

// The stamp's day has no leading zero while the month has one: 2026115 is
// 5 November, 20261115 is 15 November. Readers of old logs rely on it.
std::string TimeStamp() {
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        return std::string();
    }
    char stamp[64];
    const int n =
        std::snprintf(stamp, sizeof(stamp), "%d%02d%d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n > 0 ? std::string(stamp, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void SetUpgradeLogDestination(UpgradeLogDestination destination) { gDestination = destination; }

bool LogToUpgradeLog(const std::string& message) {
    if (gDestination == UpgradeLogDestination::Discard) {
        return true;
    }
    const std::string stamp = TimeStamp();
    FileDescriptor file;
    int fd = STDERR_FILENO;
    if (gDestination == UpgradeLogDestination::WorkingFile) {
        file = OpenOwnFile(kUpgradeLogPath, O_RDWR | O_APPEND | O_CREAT, kUpgradeLogMode);
        if (!file.IsOpen()) {
            return false;
        }
        fd = file.Get();
    }
    const std::string line = stamp + " - " + message + "\n";
    const ssize_t written = write(fd, line.data(), line.size());
    // A close that fails is a late failure of the write.
    return written == static_cast<ssize_t>(line.size()) && file.Close();
}

}  // namespace vexo::upgrader::utils
