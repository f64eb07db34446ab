#include "upgrader/LastingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/Filesystem.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::kLastingUpgradeLogPath;
using vexo::upgrader::utils::kUpgradeLogMode;
using vexo::upgrader::utils::kUpgradeLogPath;

namespace {

constexpr const char* kNotReturned = "Unable to move upgrade_log back to /var/log/";

// False when the working log lacks lines that the lasting log holds (it
// could not be copied, or could not be read): writing it over the lasting
// log would lose them, so the lasting log is then left as it is.
bool gWorkingLogHoldsLastingLog = true;

bool ReplaceLastingLog() {
    return gWorkingLogHoldsLastingLog && vexo::upgrader::utils::filesystem::DuplicateFile(
                                             kUpgradeLogPath, kLastingUpgradeLogPath);
}

}  // namespace

void StartWorkingLog() {
    namespace utils = vexo::upgrader::utils;
    const FileDescriptor lasting = utils::OpenOwnFile(kLastingUpgradeLogPath, O_RDONLY, 0);
    struct stat st {};
    if (!lasting.IsOpen()) {
        // A first run: the working log is root's own or a new one.
        gWorkingLogHoldsLastingLog = errno == ENOENT;
        (void)utils::UseOrTakeName(kUpgradeLogPath, O_WRONLY, kUpgradeLogMode);
        return;
    }
    FileDescriptor working = utils::TakeNameExclusively(kUpgradeLogPath, kUpgradeLogMode);
    gWorkingLogHoldsLastingLog = working.IsOpen() && fstat(lasting.Get(), &st) == 0 &&
                                 utils::CopyBytes(lasting.Get(), working.Get(), st.st_size) &&
                                 working.Close();
}

void SyncWithLog() {
    sync();
    (void)ReplaceLastingLog();
}

void ReturnLog() {
    // The working log goes only once the lasting log holds all of it.
    if (ReplaceLastingLog()) {
        (void)unlink(kUpgradeLogPath);
    } else {
        vexo::upgrader::utils::LogToUpgradeLog(kNotReturned);
    }
    sync();
}
