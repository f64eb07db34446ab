#include "upgrader/utils/FixedNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace vexo::upgrader::utils {

namespace {

constexpr int kSafeOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Someone who plants the name again as fast as it is removed gets the run
// to give up on it after this many tries, never to use what they planted.
constexpr int kTakeAttempts = 8;

// True when the folder holding path is another user's or others can write
// it (an unknown folder counts as open). Allocates nothing: the compression
// walk opens names from nftw's callback.
bool InOpenFolder(const char* path) {
    char folder[PATH_MAX];
    const char* slash = std::strrchr(path, '/');
    const size_t length = slash == nullptr ? 0
                          : slash == path  ? 1
                                           : static_cast<size_t>(slash - path);
    if (length >= sizeof(folder)) {
        return true;
    }
    if (slash == nullptr) {
        folder[length] = '.';
        folder[length + 1] = '\0';
    } else {
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    struct stat st {};
    return lstat(folder, &st) != 0 || st.st_uid != geteuid() ||
           (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// In a folder that others can write, a second link to a file is someone
// else's doing: through it root would read or write a file of its own
// that stands elsewhere. Elsewhere only root links, and a link made to a
// file from outside changes nothing of it.
bool IsOwnRegularFile(const struct stat& st, const char* path) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_nlink == 1 || !InOpenFolder(path));
}

// Why a name's file is not used, as OpenOwnFile reports it.
int RefusalOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    return S_ISREG(st.st_mode) ? EPERM : ENXIO;
}

// Creates path exclusively, after removing what stands there, and opens it
// with flags. errno is the removal's when that is what failed.
FileDescriptor Take(const std::string& path, int flags, mode_t mode) {
    const FileDescriptor directory(
        open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen()) {
        return FileDescriptor();
    }
    const std::string name = NameOf(path);
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        if (!RemoveEntryAt(directory.Get(), name)) {
            return FileDescriptor();
        }
        FileDescriptor fd(openat(directory.Get(), name.c_str(),
                                 (flags & ~O_TRUNC) | O_CREAT | O_EXCL | kSafeOpen, mode));
        if (fd.IsOpen() || errno != EEXIST) {
            return fd;
        }
    }
    return FileDescriptor();
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileDescriptor TakeNameExclusively(const std::string& path, mode_t mode) {
    return Take(path, O_WRONLY, mode);
}

bool ClaimDestination(const std::string& path, mode_t mode) {
    return TakeNameExclusively(path, mode).IsOpen();
}

FileDescriptor UseOrTakeName(const std::string& path, int flags, mode_t mode) {
    FileDescriptor fd = OpenOwnFile(path, flags & ~(O_CREAT | O_EXCL), mode);
    return fd.IsOpen() ? std::move(fd) : Take(path, flags, mode);
}

FileDescriptor OpenOwnFile(const char* path, int flags, mode_t mode) {
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        struct stat seen {};
        if (lstat(path, &seen) != 0) {
            if (errno != ENOENT || (flags & O_CREAT) == 0) {
                return FileDescriptor();
            }
            // A file that this open creates is ours; one that appears
            // meanwhile is examined like any other.
            FileDescriptor fd(open(path, (flags & ~O_TRUNC) | O_EXCL | kSafeOpen, mode));
            if (fd.IsOpen() || errno != EEXIST) {
                return fd;
            }
            continue;
        }
        // Only root's regular file is opened at all: a FIFO, a socket or a
        // device is never opened, whatever the flags.
        if (!IsOwnRegularFile(seen, path)) {
            errno = RefusalOf(seen);
            return FileDescriptor();
        }
        FileDescriptor fd(open(path, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | kSafeOpen));
        struct stat opened {};
        if (!fd.IsOpen() || fstat(fd.Get(), &opened) != 0) {
            return FileDescriptor();
        }
        if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
            continue;  // replaced since it was examined: examine again
        }
        if (!IsOwnRegularFile(opened, path)) {
            errno = RefusalOf(opened);
            return FileDescriptor();
        }
        // Truncated only once it is known to be ours.
        if ((flags & O_TRUNC) != 0 && ftruncate(fd.Get(), 0) != 0) {
            return FileDescriptor();
        }
        return fd;
    }
    errno = EAGAIN;
    return FileDescriptor();
}

FileDescriptor OpenFixedName(const std::string& path, int flags, mode_t mode) {
    return FileDescriptor(open(path.c_str(), flags | kSafeOpen, mode));
}

bool RemoveEntryAt(int directory, const std::string& name) {
    if (unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR) {
        return false;  // a file that cannot be removed
    }
    FileDescriptor fd(
        openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen()) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // Became a link or a file meanwhile.
            return unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT;
        }
        return errno == ENOENT;
    }
    const Directory dir(fdopendir(fd.Get()));
    if (!dir.IsOpen()) {
        return false;
    }
    (void)fd.Release();  // the directory stream owns it now
    // The first entry that cannot be removed is the reason, not the
    // "Directory not empty" of the directory after it.
    int stopped = 0;
    while (const dirent* entry = readdir(dir.Get())) {
        const std::string child = entry->d_name;
        if (child != "." && child != ".." && !RemoveEntryAt(dirfd(dir.Get()), child) &&
            stopped == 0) {
            stopped = errno;
        }
    }
    if (unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return true;
    }
    if (stopped != 0 && errno == ENOTEMPTY) {
        errno = stopped;
    }
    return false;
}

}  // namespace vexo::upgrader::utils
