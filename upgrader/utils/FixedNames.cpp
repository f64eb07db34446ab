#include "upgrader/utils/FixedNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexo::upgrader::utils {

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
