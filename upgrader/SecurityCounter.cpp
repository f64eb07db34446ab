#include "upgrader/SecurityCounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "upgrader/utils/ByteText.h"
#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"

using vexo::upgrader::utils::FileDescriptor;

namespace {

constexpr const char* kFolder = "/var/lib/upgrader";
// Made in this order when missing; only root may write them.
constexpr const char* kFolders[] = {"/var/lib", kFolder};
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kOthersWrite = 022;
constexpr mode_t kFileMode = 0644;  // under the umask
constexpr const char* kChecksumLabel = "sha256 ";
// The longest sound file is 20 digits, the checksum line and two line feeds.
constexpr size_t kLongestFile = 128;

// The file's whole text for counter, or empty when libcrypto fails.
std::string FileText(uint64_t counter) {
    const std::string line = std::to_string(counter) + "\n";
    std::array<uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(line.data(), line.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        return std::string();
    }
    return line + kChecksumLabel + vexo::upgrader::utils::Hex(digest) + "\n";
}

// True when text is exactly the file that FileText writes for some counter.
bool ParseFileText(const std::string& text, uint64_t& counter) {
    const size_t end = text.find('\n');
    if (end == std::string::npos || end == 0) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        const auto digit = static_cast<uint64_t>(c - '0');
        if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    // The one canonical text: no leading zeros, the checksum of the line.
    const std::string expected = FileText(value);
    if (expected.empty() || text != expected) {
        return false;
    }
    counter = value;
    return true;
}

// What stands at the counter's name when root's regular file could not be
// opened there, with error the open's errno.
std::string FaultOf(int error) {
    struct stat st {};
    if (error == ENOENT) {
        return "is missing";
    }
    if (lstat(kSecurityCounterPath, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return "is a symbolic link";
        }
        if (!S_ISREG(st.st_mode)) {
            return std::string("is ") + vexo::upgrader::utils::FileKind(st.st_mode) +
                   ", not a regular file";
        }
        if (st.st_uid != geteuid()) {
            return "is not root's";
        }
    }
    return std::string("cannot be read: ") + std::strerror(error);
}

// Makes path a folder when it is missing, and makes its new entry lasting
// with an fsync of the folder above it.
bool MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), kFolderMode) != 0) {
        return errno == EEXIST;
    }
    const FileDescriptor above(
        open(vexo::upgrader::utils::DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return above.IsOpen() && fsync(above.Get()) == 0;
}

// The counter's folder, made when missing, must be a folder of root's that
// nobody else can write: one that others may write is narrowed, anything
// else refused. On false reason says why.
bool CloseFolder(std::string& reason) {
    for (const char* folder : kFolders) {
        if (!MakeFolder(folder)) {
            reason = std::string("cannot make ") + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    const FileDescriptor folder(open(kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.IsOpen() || fstat(folder.Get(), &st) != 0) {
        reason = std::string(kFolder) + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_uid != geteuid()) {
        reason = std::string(kFolder) + " is not root's";
        return false;
    }
    if ((st.st_mode & kOthersWrite) != 0 &&
        fchmod(folder.Get(), st.st_mode & 07777 & ~kOthersWrite) != 0) {
        reason = std::string(kFolder) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool ReadSecurityCounter(uint64_t& counter, std::string& fault) {
    counter = 0;
    const FileDescriptor file =
        vexo::upgrader::utils::OpenOwnFile(kSecurityCounterPath, O_RDONLY, 0);
    if (!file.IsOpen()) {
        fault = FaultOf(errno);
        return false;
    }
    std::array<char, kLongestFile + 1> buffer{};
    size_t filled = 0;
    if (!vexo::upgrader::utils::ReadAt(file.Get(), buffer.data(), buffer.size(), -1, filled)) {
        fault = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (filled > kLongestFile || !ParseFileText(std::string(buffer.data(), filled), counter)) {
        fault = "is damaged";
        return false;
    }
    return true;
}

bool StoreSecurityCounter(uint64_t counter, std::string& reason) {
    const std::string text = FileText(counter);
    if (text.empty()) {
        reason = "cannot compute its checksum";
        return false;
    }
    if (!CloseFolder(reason)) {
        return false;
    }
    if (!vexo::upgrader::utils::ReplaceDurably(kSecurityCounterPath, kFileMode, [&text](int fd) {
            return vexo::upgrader::utils::WriteAll(fd, text.data(), text.size());
        })) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}
