/*
 * Reads inputs at given offsets and decides where an output may be written. PlaceOutput only
 * inspects: it follows a link to its file, requires a regular file or a free name, then compares
 * that file with the inputs, and it creates or opens nothing itself. Failures come back as false
 * with text built by SystemError or, for ReadAt, with errno left for the caller.
 */
#include "upgrade-pack/ToolFiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "upgrader/utils/FileInput.h"

namespace vexo::upgradePack {

namespace {

using upgrader::utils::FileDescriptor;
using upgrader::utils::FileKind;

constexpr const char* kOnlyRegular = "; output goes only onto a regular file or a new name";

}  // namespace

std::string SystemError(const std::string& what, int error) {
    return what + ": error: " + std::strerror(error);
}

bool ReadAt(int fd, uint8_t* bytes, size_t count, uint64_t offset) {
    // pread may return fewer bytes than asked, so the loop goes on from what is done: 100 bytes at
    // offset 40 that yield 60 first are continued with 40 at offset 100. A count of 0 succeeds
    // without reading.
    for (size_t done = 0; done < count;) {
        const ssize_t n = pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // pread leaves errno alone at end of file, so an older error would otherwise look
                // like the cause.
                errno = 0;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Works only within this process and while the descriptor stays open.
std::string OpenInput::HeldName() const { return "/proc/self/fd/" + std::to_string(file.Get()); }

bool OpenInputFile(const std::string& path, OpenInput& input, std::string& errorMessage) {
    return upgrader::utils::OpenRegularFile(path, input.file, input.st, errorMessage);
}

bool PlaceOutput(const std::string& path, const std::vector<NamedInput>& inputs,
                 std::string& target, std::string& errorMessage) {
    struct stat st {};
    // lstat sees the link itself, which stat would follow, making a dangling link look like a new
    // name.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            target = path;
            return true;
        }
        errorMessage = SystemError("cannot write " + path, errno);
        return false;
    }
    target = path;
    // Taken now because the stat of the link's target overwrites st.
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
        target = resolved.get();
        kind = std::string("a symbolic link to ") + FileKind(st.st_mode);
    }
    if (!S_ISREG(st.st_mode)) {
        errorMessage = path + " is " + kind + kOnlyRegular;
        return false;
    }
    for (const NamedInput& input : inputs) {
        struct stat in {};
        // An input that cannot be examined is passed over here and does not refuse the output.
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

}  // namespace vexo::upgradePack
