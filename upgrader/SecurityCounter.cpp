#include "upgrader/SecurityCounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include <openssl/evp.h>

#include "upgrader/utils/ByteText.h"
#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

using vexo::upgrader::utils::FileDescriptor;
using vexo::upgrader::utils::LogToUpgradeLog;

namespace {

constexpr const char* kParent = "/var/lib";
constexpr mode_t kParentMode = 0755;
constexpr const char* kFolder = "/var/lib/upgrader";
constexpr const char* kFolderName = "upgrader";
// Only root may enter it: nobody else can tell, or change, what it holds.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0644;  // under the umask
constexpr const char* kChecksumLabel = "sha256 ";
// The longest sound file is 20 digits, the checksum line and two line feeds.
constexpr size_t kLongestFile = 128;
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The two copies, in the order in which they are stored.
struct Copy {
    const char* folder;
    const char* name;
    const char* path;
};
constexpr Copy kCopies[] = {
    {kFolder, "security_counter", kSecurityCounterPath},
    {"/etc", "upgrade_security_counter", kSecurityCounterRecordPath},
};
constexpr size_t kMain = 0;

// A copy's new file beside it, until it is renamed into place.
std::string TemporaryOf(const Copy& copy) { return std::string(".") + copy.name + ".new"; }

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

std::string Failure(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// What stands at a name, when it is not root's regular file; empty when it
// is.
std::string KindFault(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "is a symbolic link";
    }
    if (!S_ISREG(st.st_mode)) {
        return std::string("is ") + vexo::upgrader::utils::FileKind(st.st_mode) +
               ", not a regular file";
    }
    return st.st_uid == geteuid() ? std::string() : "is not root's";
}

FileDescriptor OpenFolder(const char* path) {
    return FileDescriptor(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads the file name in folder: true when it is sound, with counter its
// value; otherwise fault says why.
bool ReadFileAt(int folder, const std::string& name, uint64_t& counter, std::string& fault) {
    struct stat seen {};
    if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        fault = errno == ENOENT ? "is missing" : Failure("cannot be read", errno);
        return false;
    }
    fault = KindFault(seen);
    if (!fault.empty()) {
        return false;
    }
    const FileDescriptor file(openat(folder, name.c_str(), kOpenFlags));
    struct stat opened {};
    if (!file.IsOpen() || fstat(file.Get(), &opened) != 0) {
        fault = Failure("cannot be read", errno);
        return false;
    }
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        fault = "changed while it was read";
        return false;
    }
    std::array<char, kLongestFile + 1> buffer{};
    size_t filled = 0;
    if (!vexo::upgrader::utils::ReadAt(file.Get(), buffer.data(), buffer.size(), -1, filled)) {
        fault = Failure("cannot be read", errno);
        return false;
    }
    if (filled > kLongestFile || !ParseFileText(std::string(buffer.data(), filled), counter)) {
        fault = "is damaged";
        return false;
    }
    return true;
}

bool ReadCopy(const Copy& copy, uint64_t& counter, std::string& fault) {
    const FileDescriptor folder = OpenFolder(copy.folder);
    struct stat st {};
    if (!folder.IsOpen() || fstat(folder.Get(), &st) != 0) {
        fault = errno == ENOENT ? "is missing" : Failure("cannot be read", errno);
        return false;
    }
    // Whoever owns the folder can swap what it holds.
    if (st.st_uid != geteuid()) {
        fault = "is in another user's folder";
        return false;
    }
    return ReadFileAt(folder.Get(), copy.name, counter, fault);
}

// Makes /var/lib when it is missing, and makes its new entry lasting.
bool MakeParent(std::string& reason) {
    if (mkdir(kParent, kParentMode) != 0) {
        if (errno == EEXIST) {
            return true;
        }
        reason = Failure(kParent, errno);
        return false;
    }
    const FileDescriptor above(open("/var", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above.IsOpen() || fsync(above.Get()) != 0) {
        reason = Failure(kParent, errno);
        return false;
    }
    return true;
}

// Makes the counter's folder root's, 0700 and not a link: one of root's is
// given that mode, anything else there (a link, a file, another user's
// folder with all it holds) removed and the folder made afresh; found then
// says what it was. On false reason says why.
bool CloseFolder(std::string& found, std::string& reason) {
    if (!MakeParent(reason)) {
        return false;
    }
    const FileDescriptor parent(open(kParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.IsOpen()) {
        reason = Failure(kParent, errno);
        return false;
    }
    // Examined again after a change: what mkdir made, or what came meanwhile.
    for (int look = 0; look < 3; ++look) {
        struct stat st {};
        const FileDescriptor folder(
            openat(parent.Get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.IsOpen() && fstat(folder.Get(), &st) == 0 && st.st_uid == geteuid()) {
            if ((st.st_mode & 07777) != kFolderMode && fchmod(folder.Get(), kFolderMode) != 0) {
                break;
            }
            return true;
        }
        if (fstatat(parent.Get(), kFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            found = S_ISDIR(st.st_mode)
                        ? "is another user's folder"
                        : std::string("is ") + vexo::upgrader::utils::FileKind(st.st_mode);
            if (!vexo::upgrader::utils::RemoveEntryAt(parent.Get(), kFolderName)) {
                break;
            }
        } else if (errno != ENOENT) {
            break;
        }
        if ((mkdirat(parent.Get(), kFolderName, kFolderMode) != 0 && errno != EEXIST) ||
            fsync(parent.Get()) != 0) {
            break;
        }
    }
    reason = Failure(kFolder, errno);
    return false;
}

// Writes text to the copy's new file beside it, fsynced.
bool WriteTemporary(const Copy& copy, const std::string& text, std::string& reason) {
    FileDescriptor out = vexo::upgrader::utils::TakeNameExclusively(
        std::string(copy.folder) + "/" + TemporaryOf(copy), kFileMode);
    if (!out.IsOpen() || !vexo::upgrader::utils::WriteAll(out.Get(), text.data(), text.size()) ||
        fsync(out.Get()) != 0 || !out.Close()) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

// Renames the copy's new file over it, a directory there removed first,
// and fsyncs the folder.
bool PutInPlace(const Copy& copy, std::string& reason) {
    const FileDescriptor folder = OpenFolder(copy.folder);
    struct stat st {};
    const bool placed =
        folder.IsOpen() &&
        (fstatat(folder.Get(), copy.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
         vexo::upgrader::utils::RemoveEntryAt(folder.Get(), copy.name)) &&
        renameat(folder.Get(), TemporaryOf(copy).c_str(), folder.Get(), copy.name) == 0 &&
        fsync(folder.Get()) == 0;
    if (!placed) {
        reason = std::strerror(errno);
    }
    return placed;
}

// Stores text in the copy, through its new file when that holds counter
// already.
bool StoreCopy(const Copy& copy, uint64_t counter, const std::string& text, std::string& reason) {
    const FileDescriptor folder = OpenFolder(copy.folder);
    uint64_t prepared = 0;
    std::string fault;
    const bool ready = folder.IsOpen() &&
                       ReadFileAt(folder.Get(), TemporaryOf(copy), prepared, fault) &&
                       prepared == counter;
    return (ready || WriteTemporary(copy, text, reason)) && PutInPlace(copy, reason);
}

void Note(const Copy& copy, const std::string& fault, const std::string& outcome) {
    LogToUpgradeLog(std::string("Security counter file ") + copy.path + " " + fault + "; " +
                    outcome);
}

}  // namespace

uint64_t ReadSecurityCounter(bool& whole) {
    std::string found;
    std::string unclosed;
    const bool closed = CloseFolder(found, unclosed);
    if (!found.empty()) {
        LogToUpgradeLog(std::string("Security counter folder ") + kFolder + " " + found +
                        "; made afresh");
    }
    std::array<uint64_t, 2> values{};
    std::array<bool, 2> sound{};
    std::array<std::string, 2> faults;
    uint64_t counter = 0;
    for (size_t i = 0; i < std::size(kCopies); ++i) {
        sound[i] = ReadCopy(kCopies[i], values[i], faults[i]);
        if (i == kMain && !closed) {
            sound[i] = false;
            faults[i] = "cannot be kept: " + unclosed;
        }
        if (sound[i] && values[i] > counter) {
            counter = values[i];
        }
    }
    whole = false;
    if (!sound[0] && !sound[1]) {
        // A router that never stored a counter has neither copy.
        for (size_t i = 0; i < std::size(kCopies); ++i) {
            if (i == kMain || faults[i] != "is missing") {
                Note(kCopies[i], faults[i], "counting 0");
            }
        }
        return counter;
    }
    whole = true;
    const std::string text = FileText(counter);
    for (size_t i = 0; i < std::size(kCopies); ++i) {
        if (sound[i] && values[i] == counter) {
            continue;
        }
        const std::string fault = sound[i] ? "holds " + std::to_string(values[i]) : faults[i];
        std::string reason;
        bool repaired = false;
        if (text.empty()) {
            reason = "cannot compute its checksum";
        } else if (i == kMain && !closed) {
            reason = "its folder is not root's";
        } else {
            repaired = WriteTemporary(kCopies[i], text, reason) && PutInPlace(kCopies[i], reason);
        }
        Note(kCopies[i], fault, repaired ? "repaired" : "unable to repair it: " + reason);
        whole = whole && repaired;
    }
    return counter;
}

bool PrepareSecurityCounter(uint64_t counter, std::string& reason) {
    const std::string text = FileText(counter);
    if (text.empty()) {
        reason = "cannot compute its checksum";
        return false;
    }
    std::string found;
    if (!CloseFolder(found, reason)) {
        return false;
    }
    for (const Copy& copy : kCopies) {
        if (!WriteTemporary(copy, text, reason)) {
            return false;
        }
    }
    return true;
}

bool StoreSecurityCounter(uint64_t counter, std::string& reason) {
    const std::string text = FileText(counter);
    if (text.empty()) {
        reason = "cannot compute its checksum";
        return false;
    }
    std::string found;
    bool stored = CloseFolder(found, reason) && StoreCopy(kCopies[kMain], counter, text, reason);
    // The other copy is stored whatever became of the first: the next run
    // counts the higher of the two.
    for (size_t i = kMain + 1; i < std::size(kCopies); ++i) {
        std::string failure;
        if (!StoreCopy(kCopies[i], counter, text, failure) && stored) {
            stored = false;
            reason = failure;
        }
    }
    return stored;
}

void DiscardSecurityCounter() {
    for (const Copy& copy : kCopies) {
        const FileDescriptor folder = OpenFolder(copy.folder);
        if (folder.IsOpen()) {
            (void)unlinkat(folder.Get(), TemporaryOf(copy).c_str(), 0);
        }
    }
}
