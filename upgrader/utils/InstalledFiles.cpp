/*
 * Answers yes-or-no questions about a path by asking the kernel about it and comparing the reply
 * with what the caller expects. The permission and link checks look at the path once more for the
 * log when verbose is set, then take their answer from a separate look. The target check reads the
 * link once and uses that text for both answer and log. The compression check opens the file and
 * hands the descriptor to the filesystem group's reader. The functions share no state and can be
 * called in any order.
 */
#include "upgrader/utils/InstalledFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <sstream>

#include "upgrader/utils/Filesystem.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/SysLog.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::utils {

namespace {

// The low nine bits, 0777 in octal. A regular file with mode 0100644 is reduced to 0644, and a
// set-ID program with 04755 to 0755. An expected value with a bit above these nine can therefore
// never match.
constexpr mode_t kPermissionBits = 0x1FF;

// Linux keeps a link target below PATH_MAX; reading up to that length lets a
// long target be compared whole instead of by a prefix.
constexpr size_t kLinkTargetLimit = PATH_MAX;

// Follows links, so a link is judged by the file it leads to and a dangling link counts as a
// failure.
bool Stat(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }
// Does not follow links, which is what lets a link be recognised as one even when its target is
// gone.
bool Lstat(const std::string& path, struct stat& st) { return lstat(path.c_str(), &st) == 0; }

}  // namespace

bool VerifyPermissions(const std::string& path, uint32_t expected, bool verbose) {
    struct stat st {};
    if (verbose) {
        if (!Stat(path, st)) {
            LogToUpgradeLog("Unable to stat " + path);
        } else if ((st.st_mode & kPermissionBits) != expected) {
            std::ostringstream message;
            // Both numbers go out in decimal, the stream's default: 0644 appears in the log as 420
            // and 0755 as 493.
            message << "Expected permissions " << expected << "\nActual permissions "
                    << (st.st_mode & kPermissionBits);
            LogToUpgradeLog(message.str());
        }
    }
    // Does its own stat whatever verbose was, so logging cannot change the result. When stat
    // fails, the && stops before st is read.
    return Stat(path, st) && (st.st_mode & kPermissionBits) == expected;
}

bool LinkExists(const std::string& path, bool verbose) {
    struct stat st {};
    if (verbose) {
        if (!Lstat(path, st)) {
            LogToUpgradeLog("Unable to lstat " + path);
        } else if (!S_ISLNK(st.st_mode)) {
            std::ostringstream message;
            message << "Link " << path << " has mode " << st.st_mode;
            LogToUpgradeLog(message.str());
        }
    }
    // Relies on lstat: with stat, S_ISLNK could not be true, because the link would already have
    // been followed.
    return Lstat(path, st) && S_ISLNK(st.st_mode);
}

bool VerifyLink(const std::string& path, const std::string& expectedTarget, bool verbose) {
    char buffer[kLinkTargetLimit];
    // readlink adds no terminating NUL, so n is the only record of where the target text ends.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    // A path that is missing or is not a link gives -1 and ends here, so callers need not call
    // LinkExists first.
    if (n <= 0) {
        if (verbose) {
            LogToUpgradeLog("Unable to read link from " + path);
        }
        return false;
    }
    const std::string target(buffer, static_cast<size_t>(n));
    // Compares text, not the files reached: a relative target and an absolute one that lead to the
    // same file do not match.
    if (target == expectedTarget) {
        return true;
    }
    if (verbose) {
        LogToUpgradeLog("Current Target is " + target + "\nExpected Target is " + expectedTarget);
    }
    return false;
}

// The filesystem group's twin, but for how a file that cannot be opened is
// reported.
bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
    // Owns the descriptor until the function returns, so both ways out close it. O_CLOEXEC keeps
    // it from being passed on to a program started meanwhile.
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) {
        const std::string message = "Unable to open file path : " + path;
        SysLog(LOG_ERR, message + "\n");
        LogToUpgradeLog(message);
        return false;
    }
    // Get only lends the descriptor; fd still owns it and closes it after the reader has returned.
    return filesystem::ReadCompressionFlag(fd.Get(), path, compressed);
}

}  // namespace vexo::upgrader::utils
