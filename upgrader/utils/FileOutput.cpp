#include "upgrader/utils/FileOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/SeededFault.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::utils {

namespace {

constexpr size_t kCopyBlock = 32768;

// A test variant's fault in the lasting log's replacement: always false in
// the upgrader.
bool Seeded(SeededFault fault, const std::string& path) {
    return kSeededFault == fault && path == kLastingUpgradeLogPath;
}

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
        const size_t chunk = static_cast<size_t>(std::min<off_t>(count - done, kCopyBlock));
        size_t got = 0;
        if (!ReadAt(from, block.data(), chunk, -1, got)) {
            return false;
        }
        if (got != chunk) {
            errno = EIO;  // the file ended early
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
    bool written =
        fill(out.Get()) && (Seeded(SeededFault::LogUnsynced, path) || fsync(out.Get()) == 0);
    written = out.Close() && written;
    if (!written ||
        renameat(directory.Get(), temporary.c_str(), directory.Get(), name.c_str()) != 0) {
        const int error = errno;
        (void)unlinkat(directory.Get(), temporary.c_str(), 0);
        errno = error;
        return false;
    }
    return Seeded(SeededFault::FolderUnsynced, path) || fsync(directory.Get()) == 0;
}

}  // namespace vexo::upgrader::utils
