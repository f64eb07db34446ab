#include "upgrader/LastingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/Filesystem.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/SeededFault.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::kLastingUpgradeLogPath;
using vexo::upgrader::utils::kUpgradeLogMode;
using vexo::upgrader::utils::kUpgradeLogPath;

namespace {

constexpr const char* kNotReturned = "Unable to move upgrade_log back to /var/log/";
constexpr const char* kMissingLines = "the working log lacks lines of the lasting log";

// Beside the lasting log, on its filesystem. The margin covers the lines
// logged after the installer and the blocks a filesystem spends on a file.
constexpr const char* kRoomPath = "/var/log/.upgrade_log.room";
constexpr mode_t kRoomMode = 0600;
constexpr off_t kRoomMargin = 64 * 1024;
constexpr size_t kRoomBlock = 32768;

// False when the working log lacks lines that the lasting log holds (it
// could not be copied, or could not be read): writing it over the lasting
// log would lose them, so the lasting log is then left as it is.
bool gWorkingLogHoldsLastingLog = true;

// A test variant's fault: the lasting log emptied and written anew in its
// place, as a truncating rewrite does, where the upgrader replaces it.
bool RewriteLastingLog() {
    namespace utils = vexo::upgrader::utils;
    const FileDescriptor in = utils::OpenOwnFile(kUpgradeLogPath, O_RDONLY, 0);
    const FileDescriptor out(
        open(kLastingUpgradeLogPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kUpgradeLogMode));
    struct stat st {};
    return in.IsOpen() && out.IsOpen() && fstat(in.Get(), &st) == 0 &&
           utils::CopyBytes(in.Get(), out.Get(), st.st_size);
}

bool CopyToLastingLog(std::string& reason) {
    using vexo::upgrader::utils::SeededFault;
    if (vexo::upgrader::utils::kSeededFault == SeededFault::LogInPlace
            ? RewriteLastingLog()
            : vexo::upgrader::utils::filesystem::DuplicateFile(kUpgradeLogPath,
                                                               kLastingUpgradeLogPath)) {
        return true;
    }
    reason = std::strerror(errno);
    return false;
}

bool ReplaceLastingLog(std::string& reason) {
    if (!gWorkingLogHoldsLastingLog) {
        reason = kMissingLines;
        return false;
    }
    if (CopyToLastingLog(reason)) {
        return true;
    }
    // The room is given back to the copy; once it has replaced the lasting
    // log, the old one's blocks are free for the next.
    if (unlink(kRoomPath) != 0) {
        return false;
    }
    sync();
    return CopyToLastingLog(reason);
}

// Bytes no compression shrinks: a xorshift sequence.
void FillIncompressibly(std::vector<uint64_t>& block, uint64_t& state) {
    for (uint64_t& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
    }
}

}  // namespace

void StartWorkingLog() {
    namespace utils = vexo::upgrader::utils;
    (void)unlink(kRoomPath);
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

bool MakeRoomForLog(std::string& reason) {
    namespace utils = vexo::upgrader::utils;
    struct stat working {};
    if (stat(kUpgradeLogPath, &working) != 0) {
        working.st_size = 0;
    }
    FileDescriptor room = utils::TakeNameExclusively(kRoomPath, kRoomMode);
    bool made = room.IsOpen();
    std::vector<uint64_t> block(kRoomBlock / sizeof(uint64_t));
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (off_t left = working.st_size + kRoomMargin; made && left > 0;
         left -= static_cast<off_t>(kRoomBlock)) {
        FillIncompressibly(block, state);
        made = utils::WriteAll(room.Get(), block.data(), kRoomBlock);
    }
    // Its name on the flash too, so that the flash holds no change of the
    // log's folder that a cut during the installer could still lose.
    const FileDescriptor folder(
        open(utils::DirectoryOf(kRoomPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    made = made && fsync(room.Get()) == 0 && room.Close() && folder.IsOpen() &&
           fsync(folder.Get()) == 0;
    if (!made) {
        reason = std::strerror(errno);
        (void)unlink(kRoomPath);
    }
    return made;
}

bool SyncWithLog(std::string& reason) {
    sync();
    return ReplaceLastingLog(reason);
}

void SyncWithLog() {
    std::string reason;
    (void)SyncWithLog(reason);
}

void ReturnLog() {
    // The working log goes only once the lasting log holds all of it.
    std::string reason;
    if (ReplaceLastingLog(reason)) {
        (void)unlink(kUpgradeLogPath);
    } else {
        vexo::upgrader::utils::LogToUpgradeLog(kNotReturned);
    }
    (void)unlink(kRoomPath);
    sync();
}
