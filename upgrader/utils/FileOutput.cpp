/*
 * Puts complete content on disk by two routes, both ending with a flush of the directory.
 * ReplaceDurably gives its temporary a name from the start and lets a callback fill it.
 * OpenUnnamedBeside instead returns a nameless file, which the caller fills and hands to
 * LinkIntoPlace with the directory and name it received. LinkIntoPlace flushes only the directory,
 * so content that must survive a power cut has to be fsynced before that call. Failures leave
 * their reason in errno, which is why it is saved around cleanup calls.
 */
#include "upgrader/utils/FileOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "upgrader/utils/FixedNames.h"

namespace vexo::upgrader::utils {

namespace {

constexpr size_t kCopyBlock = 32768;

}  // namespace

bool WriteAll(int fd, const void* data, size_t count, off_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With count 10 and a first write of 4, the next pass sends 6 bytes from bytes + 4, at offset
    // + 4 when an offset was given. A count of 0 succeeds without a call.
    for (size_t done = 0; done < count;) {
        const ssize_t n =
            offset < 0 ? write(fd, bytes + done, count - done)
                       : pwrite(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in as the reason.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CopyBytes(int from, int to, off_t count) {
    std::vector<char> block(kCopyBlock);
    for (off_t done = 0; done < count;) {
        // A count of 70000 goes as 32768, 32768 and 4464 bytes. The minimum is taken in off_t, so
        // a large remainder is not narrowed first.
        const size_t chunk = static_cast<size_t>(std::min<off_t>(count - done, kCopyBlock));
        const ssize_t n = read(from, block.data(), chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A short read counts as the end of the input and is not resumed, so from should be a
        // regular file, not a pipe.
        if (n != static_cast<ssize_t>(chunk)) {
            if (n >= 0) {
                errno = EIO;  // the file ended early
            }
            return false;
        }
        if (!WriteAll(to, block.data(), chunk)) {
            return false;
        }
        done += static_cast<off_t>(chunk);
    }
    return true;
}

bool ReplaceDurably(const std::string& path, mode_t mode, const std::function<bool(int fd)>& fill) {
    const std::string directoryPath = DirectoryOf(path);
    const std::string name = NameOf(path);
    // Read-only: a directory opened with O_PATH cannot be fsynced.
    const FileDescriptor directory(open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen()) {
        return false;
    }
    const std::string temporary = "." + name + ".new";
    FileDescriptor out = TakeNameExclusively(directoryPath + "/" + temporary, mode);
    if (!out.IsOpen()) {
        return false;
    }
    // The content is flushed before the rename; otherwise a power cut could leave the final name
    // on incomplete data.
    bool written = fill(out.Get()) && fsync(out.Get()) == 0;
    written = out.Close() && written;
    if (!written ||
        renameat(directory.Get(), temporary.c_str(), directory.Get(), name.c_str()) != 0) {
        const int error = errno;
        (void)unlinkat(directory.Get(), temporary.c_str(), 0);
        errno = error;
        return false;
    }
    return fsync(directory.Get()) == 0;
}

FileDescriptor OpenUnnamedBeside(const std::string& path, mode_t mode, FileDescriptor& directory,
                                 std::string& name) {
    name = NameOf(path);
    directory.Reset(open(DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen()) {
        return FileDescriptor();
    }
    // O_EXCL is absent because it would forbid linking the file to a name later.
    return FileDescriptor(openat(directory.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
}

EndingSignalsHeld::EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
        sigaddset(&ending, signal);
    }
    sigprocmask(SIG_BLOCK, &ending, &previous_);
}

// Restoring the whole earlier mask keeps blocked what the caller had already blocked; a signal
// held meanwhile is delivered now.
EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool SyncFolder(int directory) {
    // fsync rejects an O_PATH descriptor, so the folder is reopened through it for reading.
    const FileDescriptor folder(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.IsOpen() && fsync(folder.Get()) == 0;
}

// A fresh name is linked at once; an existing one (a file, a link) is
// replaced by a rename from a short temporary name, which therefore fits
// whenever name does. Signals that end a program are held back meanwhile,
// so only SIGKILL can come between the link and the rename.
bool LinkIntoPlace(int fd, int directory, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return SyncFolder(directory);
    }
    if (errno != EEXIST) {
        return false;
    }
    bool placed = false;
    int error = EEXIST;
    {
        const EndingSignalsHeld held;
        // Only a taken temporary name leads to another attempt; any other link error ends the
        // loop.
        for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            // At most 24 bytes, whatever the file's own name.
            const std::string temporary =
                ".upgrade-pack." + std::to_string(getpid()) + "." + std::to_string(attempt);
            if (linkat(AT_FDCWD, self.c_str(), directory, temporary.c_str(), AT_SYMLINK_FOLLOW) !=
                0) {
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
    }
    errno = error;
    return placed && SyncFolder(directory);
}

}  // namespace vexo::upgrader::utils
