#include "upgrader/utils/FileOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vexo::upgrader::utils {

bool WriteAll(int fd, const void* data, size_t count, off_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < count;) {
        const ssize_t n =
            offset < 0 ? write(fd, bytes + done, count - done)
                       : pwrite(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

FileDescriptor OpenUnnamedBeside(const std::string& path, mode_t mode, FileDescriptor& directory,
                                 std::string& name) {
    const size_t slash = path.rfind('/');
    const std::string directoryPath = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    directory.Reset(open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen()) {
        return FileDescriptor();
    }
    return FileDescriptor(openat(directory.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
}

// A fresh name is linked at once; an existing one (a file, a link) is
// replaced by a rename from a short temporary name, which therefore fits
// whenever name does. Signals that end a program are held back meanwhile,
// so only SIGKILL can come between the link and the rename.
bool LinkIntoPlace(int fd, int directory, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    sigset_t ending;
    sigset_t previous;
    sigemptyset(&ending);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
        sigaddset(&ending, signal);
    }
    sigprocmask(SIG_BLOCK, &ending, &previous);
    bool placed = false;
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        // At most 24 bytes, whatever the file's own name.
        const std::string temporary =
            ".upgrade-pack." + std::to_string(getpid()) + "." + std::to_string(attempt);
        if (linkat(AT_FDCWD, self.c_str(), directory, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            error = errno;
            continue;
        }
        placed = renameat(directory, temporary.c_str(), directory, name.c_str()) == 0;
        error = placed ? 0 : errno;
        if (!placed) {
            (void)unlinkat(directory, temporary.c_str(), 0);
        }
        break;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return placed;
}

}  // namespace vexo::upgrader::utils
