#include "upgrader/utils/UpgradeLog.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

namespace {

// Has no lock, so it must be set before other threads start to log.
UpgradeLogDestination gDestination = UpgradeLogDestination::WorkingFile;

constexpr size_t kStampSize = 64;
constexpr std::string_view kSeparator = " - ";
constexpr std::string_view kLineEnd = "\n";

// Writes the stamp of the local time into stamp and gives its length; 0, for
// no stamp, when the time cannot be had. The stamp's day has no leading zero
// while the month has one: 2026115 is 5 November, 20261115 is 15 November.
// Readers of old logs rely on it.
size_t TimeStamp(char (&stamp)[kStampSize]) {
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    const int n =
        std::snprintf(stamp, sizeof(stamp), "%d%02d%d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n > 0 && static_cast<size_t>(n) < sizeof(stamp) ? static_cast<size_t>(n) : 0;
}

}  // namespace

void SetUpgradeLogDestination(UpgradeLogDestination destination) { gDestination = destination; }

bool LogToUpgradeLog(const std::string& message) { return LogPartsToUpgradeLog({message}); }

bool LogPartsToUpgradeLog(std::initializer_list<std::string_view> parts) {
    if (gDestination == UpgradeLogDestination::Discard) {
        return true;
    }
    if (parts.size() > kMaxLogParts) {
        return false;
    }
    char stamp[kStampSize];
    const size_t stampLength = TimeStamp(stamp);
    FileDescriptor file;
    int fd = STDERR_FILENO;
    if (gDestination == UpgradeLogDestination::WorkingFile) {
        file = OpenOwnFile(kUpgradeLogPath, O_RDWR | O_APPEND | O_CREAT, kUpgradeLogMode);
        if (!file.IsOpen()) {
            return false;
        }
        fd = file.Get();
    }
    // One write, so that the line is appended whole.
    iovec line[kMaxLogParts + 3];
    size_t count = 0;
    size_t size = 0;
    const auto add = [&](std::string_view text) {
        line[count++] = {const_cast<char*>(text.data()), text.size()};
        size += text.size();
    };
    add(std::string_view(stamp, stampLength));
    add(kSeparator);
    for (const std::string_view part : parts) {
        add(part);
    }
    add(kLineEnd);
    const ssize_t written = writev(fd, line, static_cast<int>(count));
    // A close that fails is a late failure of the write.
    return written == static_cast<ssize_t>(size) && file.Close();
}

}  // namespace vexo::upgrader::utils
