/*
 * Decides where an output may go and puts a finished file there in one step. PlaceOutput settles
 * the target, OpenUnnamedBeside makes a nameless file in a directory it holds open, and
 * LinkIntoPlace names that file through a directory descriptor, so a directory renamed in between
 * does no harm. The last two report failure through errno, which WritePackage turns into its
 * message.
 */
#include "upgrade-pack/ToolFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FixedNames.h"

namespace vexo::upgradePack {

namespace {

using upgrader::utils::FileDescriptor;
using upgrader::utils::FileKind;

constexpr const char* kOnlyRegular = "; output goes only onto a regular file or a new name";

}  // namespace

std::string SystemError(const std::string& what, int error) {
    return what + ": error: " + std::strerror(error);
}

// Leads to the file held open, even when its path has since been renamed or replaced; good only in
// this process and while file stays open.
std::string OpenInput::HeldName() const { return "/proc/self/fd/" + std::to_string(file.Get()); }

bool OpenInputFile(const std::string& path, OpenInput& input, std::string& errorMessage) {
    return upgrader::utils::OpenRegularFile(path, input.file, input.st, errorMessage);
}

bool PlaceOutput(const std::string& path, const std::vector<NamedInput>& inputs,
                 std::string& target, std::string& errorMessage) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // A missing parent directory also gives ENOENT and passes here; opening a file beside the
        // path is what fails then.
        if (errno == ENOENT) {
            target = path;
            return true;
        }
        errorMessage = SystemError("cannot write " + path, errno);
        return false;
    }
    target = path;
    std::string kind = FileKind(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                                   &std::free);
        if (!resolved || stat(resolved.get(), &st) != 0) {
            errorMessage =
                errno == ENOENT
                    ? path + " is a symbolic link to a file that does not exist" + kOnlyRegular
                    : SystemError("cannot write " + path, errno);
            return false;
        }
        // The file behind the link becomes the output, since a rename onto path would replace the
        // link itself. st now describes that file, so the checks below apply to it.
        target = resolved.get();
        kind = std::string("a symbolic link to ") + FileKind(st.st_mode);
    }
    if (!S_ISREG(st.st_mode)) {
        errorMessage = path + " is " + kind + kOnlyRegular;
        return false;
    }
    // Compared by device and inode, so another spelling of the path or a hard link to an input is
    // caught too. An input that cannot be examined is passed over.
    for (const NamedInput& input : inputs) {
        struct stat in {};
        if (stat(input.path.c_str(), &in) == 0 && in.st_dev == st.st_dev &&
            in.st_ino == st.st_ino) {
            errorMessage = path + " is also " + input.what +
                           (input.path == path ? "" : " (" + input.path + ")") +
                           "; an output never replaces an input";
            return false;
        }
    }
    return true;
}

FileDescriptor OpenUnnamedBeside(const std::string& path, mode_t mode, FileDescriptor& directory,
                                 std::string& name) {
    name = upgrader::utils::NameOf(path);
    directory.Reset(
        open(upgrader::utils::DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen()) {
        return FileDescriptor();
    }
    // O_RDWR lets a signature read the package back, and leaving out O_EXCL lets linkat name the
    // file later.
    return FileDescriptor(openat(directory.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
}

EndingSignalsHeld::EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
        sigaddset(&ending, signal);
    }
    // A blocked signal stays pending until the destructor restores the mask; previous_ preserves
    // what the caller had already blocked.
    sigprocmask(SIG_BLOCK, &ending, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool SyncFolder(int directory) {
    // fsync refuses an O_PATH descriptor, so the directory is opened again for reading.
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
        // Only a taken name is tried again: if .upgrade-pack.1234.0 exists, .upgrade-pack.1234.1
        // is next, up to 99. Any other error ends the loop.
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
    // The unlink and the restored signal mask may have changed errno, so the error that counts is
    // put back for the caller.
    errno = error;
    return placed && SyncFolder(directory);
}

}  // namespace vexo::upgradePack
