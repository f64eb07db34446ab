#include "upgrader/utils/FixedNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexo::upgrader::utils {

FileDescriptor TakeNameExclusively(const std::string& path, mode_t mode) {
    // What cannot be removed is the reason the name cannot be taken, not the
    // exclusive create that would fail after it.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return FileDescriptor();
    }
    return OpenFixedName(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

bool ClaimDestination(const std::string& path, mode_t mode) {
    return TakeNameExclusively(path, mode).IsOpen();
}

bool KeepNameAsTouchWould(const std::string& path, mode_t mode) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        (void)unlink(path.c_str());
    }
    // No O_EXCL and no O_TRUNC: an existing file stays, content and all.
    return OpenFixedName(path, O_WRONLY | O_CREAT, mode).IsOpen();
}

FileDescriptor OpenFixedName(const std::string& path, int flags, mode_t mode) {
    return FileDescriptor(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace vexo::upgrader::utils
