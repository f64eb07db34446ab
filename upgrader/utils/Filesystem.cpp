#include "upgrader/utils/Filesystem.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::utils::filesystem {

namespace {

constexpr mode_t kCopyMode = 0666;  // under the umask, as a new stream file
constexpr int kWalkOpenDirectories = 10;

void LogAttributeError(const char* what, const std::string& path, int error) {
    std::ostringstream message;
    message << what << path << ": Error " << error;
    LogToUpgradeLog(message.str());
}

// Opens the path read-only (enough for both attribute requests).
FileDescriptor OpenForAttributes(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) {
        LogToUpgradeLog("Unable to open file path: " + path);
    }
    return fd;
}

// A filesystem without per-file attributes leaves the word undefined, so a
// refused query yields no bit and nothing derived from it is written back.
bool ReadAttributes(int fd, const std::string& path, unsigned int& flags) {
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        LogAttributeError("Unable to read attributes of file path: ", path, errno);
        return false;
    }
    return true;
}

int RunCompressCheck(const char* path, const struct stat* status, int type,
                     struct FTW* /*position*/) {
    std::ostringstream message;
    message << "RunCompressCheck: " << path << " - " << type;
    LogToUpgradeLog(message.str());
    // Only regular files: opening a fifo or a device could block or act.
    if (type == FTW_F && S_ISREG(status->st_mode) && !CompressFile(path)) {
        LogToUpgradeLog(std::string("RunCompressCheck: Failed on ") + path);
    }
    return 0;
}

}  // namespace

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
    const FileDescriptor fd = OpenForAttributes(path);
    return fd.IsOpen() && ReadCompressionFlag(fd.Get(), path, compressed);
}

bool ReadCompressionFlag(int fd, const std::string& path, bool& compressed) {
    unsigned int flags = 0;
    if (!ReadAttributes(fd, path, flags)) {
        return false;
    }
    compressed = (flags & FS_COMPR_FL) != 0;
    return true;
}

bool ModifyCompressionFlag(const std::string& path, bool compress) {
    const FileDescriptor fd = OpenForAttributes(path);
    if (!fd.IsOpen()) {
        return false;
    }
    unsigned int flags = 0;
    if (!ReadAttributes(fd.Get(), path, flags)) {
        return false;
    }
    flags = compress ? (flags | FS_COMPR_FL) : (flags & ~static_cast<unsigned int>(FS_COMPR_FL));
    // A filesystem that keeps no compression bit refuses the write (tmpfs);
    // the bit is then not set, so this is no success.
    if (ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) != 0) {
        LogAttributeError("Unable to write attributes of file path: ", path, errno);
        return false;
    }
    return true;
}

bool EnableCompressionFlag(const std::string& path) {
    bool compressed = false;
    if (!CheckForCompressionFlag(path, compressed)) {
        return false;
    }
    if (compressed) {
        return true;
    }
    return ModifyCompressionFlag(path, true);
}

bool CompressFile(const std::string& path) {
    bool compressed = false;
    if (!CheckForCompressionFlag(path, compressed)) {
        return false;
    }
    LogToUpgradeLog((compressed ? "Compressed: " : "UnCompressed: ") + path);
    return true;
}

bool CompressDirectory(const std::string& path) {
    return nftw(path.c_str(), RunCompressCheck, kWalkOpenDirectories, FTW_PHYS | FTW_MOUNT) != -1;
}

bool DuplicateFile(const std::string& source, const std::string& destination) {
    const FileDescriptor in = OpenOwnFile(source, O_RDONLY, 0);
    if (!in.IsOpen()) {
        return false;
    }
    const off_t size = lseek(in.Get(), 0, SEEK_END);
    if (size < 0 || lseek(in.Get(), 0, SEEK_SET) != 0) {
        return false;
    }
    // The copy takes the place of an existing file with that file's mode,
    // as the truncating rewrite it replaces kept it.
    struct stat existing {};
    const bool keepMode = lstat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    return ReplaceDurably(destination, kCopyMode, [&](int out) {
        return (!keepMode || fchmod(out, existing.st_mode & 07777) == 0) &&
               CopyBytes(in.Get(), out, size);
    });
}

bool ReplaceFile(const std::string& source, const std::string& target) {
    if (!FileExists(source)) {
        return false;
    }
    // rename replaces the target in one step; removing it first would lose
    // it whenever the rename then fails (another filesystem, say).
    return rename(source.c_str(), target.c_str()) == 0;
}

}  // namespace vexo::upgrader::utils::filesystem
