#include "upgrader/utils/Filesystem.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::utils::filesystem {

namespace {

constexpr mode_t kCopyMode = 0666;  // under the umask, as a new stream file
constexpr int kWalkOpenDirectories = 10;
// What the walk listed as a regular file may be another by the time it is
// opened: a link swapped in is not followed, and a FIFO or a device opens
// without waiting (its attributes are then refused).
constexpr int kWalkOpenFlags = O_NOFOLLOW | O_NONBLOCK;

// The helpers of this namespace run inside the walk's callback, called from
// the C library: they allocate nothing, so that nothing can throw through C.

constexpr size_t kIntDigits = 12;  // an int's decimal digits and sign

// The number's decimal text, written into digits.
std::string_view Decimal(int number, char (&digits)[kIntDigits]) {
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), number);
    return std::string_view(digits, static_cast<size_t>(end.ptr - digits));
}

void LogAttributeError(const char* what, const char* path, int error) {
    char digits[kIntDigits];
    LogPartsToUpgradeLog({what, path, ": Error ", Decimal(error, digits)});
}

// Opens the path read-only (enough for both attribute requests), with the
// further flags.
FileDescriptor OpenForAttributes(const char* path, int flags) {
    FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC | flags));
    if (!fd.IsOpen()) {
        LogPartsToUpgradeLog({"Unable to open file path: ", path});
    }
    return fd;
}

// A filesystem without per-file attributes leaves the word undefined, so a
// refused query yields no bit and nothing derived from it is written back.
bool ReadAttributes(int fd, const char* path, unsigned int& flags) {
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        LogAttributeError("Unable to read attributes of file path: ", path, errno);
        return false;
    }
    return true;
}

bool ReadFlag(int fd, const char* path, bool& compressed) {
    unsigned int flags = 0;
    if (!ReadAttributes(fd, path, flags)) {
        return false;
    }
    compressed = (flags & FS_COMPR_FL) != 0;
    return true;
}

bool CheckFlag(const char* path, int openFlags, bool& compressed) {
    const FileDescriptor fd = OpenForAttributes(path, openFlags);
    return fd.IsOpen() && ReadFlag(fd.Get(), path, compressed);
}

// CompressFile, opening the path with the further flags.
bool ReportCompression(const char* path, int openFlags) {
    bool compressed = false;
    if (!CheckFlag(path, openFlags, compressed)) {
        return false;
    }
    LogPartsToUpgradeLog({compressed ? "Compressed: " : "UnCompressed: ", path});
    return true;
}

int RunCompressCheck(const char* path, const struct stat* status, int type,
                     struct FTW* /*position*/) {
    char digits[kIntDigits];
    LogPartsToUpgradeLog({"RunCompressCheck: ", path, " - ", Decimal(type, digits)});
    // Only regular files: opening a fifo or a device could block or act.
    if (type == FTW_F && S_ISREG(status->st_mode) && !ReportCompression(path, kWalkOpenFlags)) {
        LogPartsToUpgradeLog({"RunCompressCheck: Failed on ", path});
    }
    return 0;
}

}  // namespace

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
    return CheckFlag(path.c_str(), 0, compressed);
}

bool ReadCompressionFlag(int fd, const std::string& path, bool& compressed) {
    return ReadFlag(fd, path.c_str(), compressed);
}

bool ModifyCompressionFlag(const std::string& path, bool compress) {
    const FileDescriptor fd = OpenForAttributes(path.c_str(), 0);
    if (!fd.IsOpen()) {
        return false;
    }
    unsigned int flags = 0;
    if (!ReadAttributes(fd.Get(), path.c_str(), flags)) {
        return false;
    }
    flags = compress ? (flags | FS_COMPR_FL) : (flags & ~static_cast<unsigned int>(FS_COMPR_FL));
    // A filesystem that keeps no compression bit refuses the write (tmpfs);
    // the bit is then not set, so this is no success.
    if (ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) != 0) {
        LogAttributeError("Unable to write attributes of file path: ", path.c_str(), errno);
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

bool CompressFile(const std::string& path) { return ReportCompression(path.c_str(), 0); }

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
