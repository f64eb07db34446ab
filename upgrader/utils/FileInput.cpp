#include "upgrader/utils/FileInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vexo::upgrader::utils {

const char* FileKind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "not a file";
    }
}

bool ReadAt(int fd, void* data, size_t count, off_t offset, size_t& got) {
    auto* bytes = static_cast<uint8_t*>(data);
    got = 0;
    while (got < count) {
        const ssize_t n =
            offset < 0 ? read(fd, bytes + got, count - got)
                       : pread(fd, bytes + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool OpenRegularFile(const std::string& path, const std::string& name, FileDescriptor& file,
                     struct stat& st, std::string& errorMessage) {
    // O_NONBLOCK: a FIFO without a writer opens at once instead of waiting;
    // O_NOCTTY: a terminal named here never becomes ours.
    file.Reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const bool opened = file.IsOpen() && fstat(file.Get(), &st) == 0;
    const int error = errno;
    // A socket cannot be opened at all; its kind says more than the error.
    if (opened ? !S_ISREG(st.st_mode) : stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errorMessage = name + " is " + FileKind(st.st_mode) + ", not a regular file";
        file.Reset();
        errno = 0;
        return false;
    }
    if (!opened) {
        errorMessage = "cannot read " + name + ": error: " + std::strerror(error);
        file.Reset();
        errno = error;
        return false;
    }
    return true;
}

bool OpenRegularFile(const std::string& path, FileDescriptor& file, struct stat& st,
                     std::string& errorMessage) {
    return OpenRegularFile(path, path, file, st, errorMessage);
}

}  // namespace vexo::upgrader::utils
