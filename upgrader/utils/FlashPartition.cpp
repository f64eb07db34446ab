/*
 * Reads, writes, erases and verifies flash partitions by running mtd_debug, nanddump, nandwrite
 * and flash_erase through the shell. The tools work on files, so a buffer in memory first goes to
 * a temp file, and a digest check first dumps the flash range to one. Each command passes through
 * RunFlashCommand, which logs it and turns its status into the result. Writing does not erase;
 * that is a separate call. ValidateMTD runs no tool and compares what sysfs says about a device
 * with what the caller expects.
 */
#include "upgrader/utils/FlashPartition.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/Sha1.h"
#include "upgrader/utils/Shell.h"
#include "upgrader/utils/SysLog.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::utils {

namespace {

// The names are fixed, so two operations that use the same one must not overlap: the second would
// replace the file under the first.
constexpr const char* kNorBuffer = "/tmp/norBuffer";
constexpr const char* kNandBuffer = "/tmp/nandBuffer";
constexpr const char* kNorReadFile = "/tmp/tmpNORFile";
constexpr const char* kNandReadFile = "/tmp/tmpNANDFile";
constexpr const char* kNandCutFile = "/tmp/tmpNANDFile.concat";
// Fixed names in world-writable /tmp, which the tools and the shell open as
// root, following links: each is taken as a file of our own first, so that
// nobody else can change what goes to flash or into a digest.
constexpr mode_t kTempFileMode = 0600;

constexpr const char* kMtdClassDirectory = "/sys/class/mtd/";
constexpr size_t kSysfsReadLimit = 128;

// How a run is reported: "Ran <command> retval <status>" to syslog and the
// upgrade log, or that text to syslog and the bare command to the log.
enum class RunReport { RanWithStatus, BareCommandInLog };

void Announce(const char* text) {
    SysLog(LOG_INFO, std::string(text) + "\n");
    LogToUpgradeLog(text);
}

void ReportError(const std::string& text) {
    SysLog(LOG_ERR, text + "\n");
    LogToUpgradeLog(text);
}

// The run is logged before its status is judged, so failures are recorded too. With
// BareCommandInLog the status appears in syslog only.
bool RunFlashCommand(const std::string& command, RunReport report) {
    const int status = RunShellCommand(command);
    std::ostringstream ran;
    ran << "Ran " << command << " retval " << status;
    SysLog(LOG_DEBUG, ran.str() + "\n");
    LogToUpgradeLog(report == RunReport::RanWithStatus ? ran.str() : command);
    return CommandSucceeded(status);
}

bool WriteTempFile(const char* path, const void* data, uint32_t length) {
    // A failed write can leave part of the data behind, so the file is removed here and a caller
    // that gets false has nothing to clean up.
    if (WriteBufferToFreshFile(path, data, length, kTempFileMode)) {
        return true;
    }
    (void)unlink(path);
    ReportError(std::string("Unable to write temp file : ") + path);
    return false;
}

// Like strtoul on the text, without a sign and without wrapping: a size too
// large for 64 bits compares as the largest.
uint64_t ParseSize(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    uint64_t size = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // The test asks, before multiplying, whether size * 10 + digit would pass UINT64_MAX. Once
        // the value sits at the maximum, the test holds for every further digit and it stays
        // there. Text without leading digits gives 0.
        size = size > (UINT64_MAX - digit) / 10 ? UINT64_MAX : size * 10 + digit;
    }
    return size;
}

// Returns false so that a check can log and fail in one statement.
bool MtdCheckFailed(const std::string& mtdName, const char* attribute) {
    ReportError("failed to validate mtd " + mtdName + attribute);
    return false;
}

}  // namespace

bool ReadFromNORPart(const std::string& device, uint32_t offset, const std::string& filePath,
                     uint32_t length) {
    Announce("Reading from NOR");
    std::ostringstream command;
    // The strings go through ShellWord; offset and length are unsigned integers and print as plain
    // digits, so they need no such treatment. mtd_debug expects the offset before the length.
    command << "mtd_debug read " << ShellWord(device) << " " << offset << " " << length << " "
            << ShellWord(filePath);
    return RunFlashCommand(command.str(), RunReport::RanWithStatus);
}

bool WriteFileToNORPart(const std::string& device, uint32_t offset, const std::string& filePath,
                        uint32_t length) {
    Announce("Writing to NOR");
    std::ostringstream command;
    command << "mtd_debug write " << ShellWord(device) << " " << offset << " " << length << " "
            << ShellWord(filePath);
    return RunFlashCommand(command.str(), RunReport::RanWithStatus);
}

bool WriteBufferToNORPart(const std::string& device, uint32_t offset, const void* data,
                          uint32_t length) {
    if (!WriteTempFile(kNorBuffer, data, length)) {
        return false;
    }
    // The result is kept so that the temp file can be removed whether or not the tool succeeded.
    const bool written = WriteFileToNORPart(device, offset, kNorBuffer, length);
    (void)unlink(kNorBuffer);
    return written;
}

bool EraseNORPart(const std::string& device, uint32_t offset, uint32_t length) {
    std::ostringstream command;
    // The length here is in bytes, unlike the block count of EraseNANDPart. Flash is erased in
    // whole blocks, so offset and length should fall on block boundaries.
    command << "mtd_debug erase " << ShellWord(device) << " " << offset << " " << length;
    return RunFlashCommand(command.str(), RunReport::RanWithStatus);
}

bool ReadFromNANDPart(const std::string& device, uint32_t offset, const std::string& filePath,
                      uint32_t length) {
    Announce("Reading from NAND");
    std::ostringstream command;
    // --omitoob keeps the spare bytes of each page out of the file; mixed in with the data, they
    // would change its digest.
    command << "nanddump -f " << ShellWord(filePath) << " --omitoob "
            << " -l " << length << " -s " << offset << " " << ShellWord(device);
    return RunFlashCommand(command.str(), RunReport::RanWithStatus);
}

// nandwrite takes the whole file, so the length is not used.
bool WriteFileToNANDPart(const std::string& device, uint32_t offset, const std::string& filePath,
                         uint32_t /*length*/) {
    Announce("Writing to NAND");
    std::ostringstream command;
    // -p pads the last page, so the file need not be a whole number of pages: with 2048-byte
    // pages, 5000 bytes are written as 6144. -m marks a block bad when writing it fails.
    command << "nandwrite -p -m "
            << " -s " << offset << " " << ShellWord(device) << " " << ShellWord(filePath);
    const bool written = RunFlashCommand(command.str(), RunReport::RanWithStatus);
    Announce("Updated filePath");
    return written;
}

bool WriteBufferToNANDPart(const std::string& device, uint32_t offset, const void* data,
                           uint32_t length) {
    if (!WriteTempFile(kNandBuffer, data, length)) {
        return false;
    }
    if (!WriteFileToNANDPart(device, offset, kNandBuffer, length)) {
        (void)unlink(kNandBuffer);
        return false;
    }
    return true;
}

bool EraseNANDPart(const std::string& device, uint32_t offset, uint32_t count) {
    std::ostringstream command;
    // flash_erase takes a start in bytes but a count in erase blocks: with 128 KiB blocks, a count
    // of 8 erases 1 MiB. A count of 0 means up to the end of the device, not nothing.
    command << "flash_erase " << ShellWord(device) << " " << offset << " " << count;
    return RunFlashCommand(command.str(), RunReport::BareCommandInLog);
}

bool ReadStringFromSysFSHandle(const std::string& path, std::string& value) {
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) {
        ReportError("Unable to open device path: " + path);
        return false;
    }
    char buffer[kSysfsReadLimit];
    const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
    // An empty attribute counts as a failure, just like a read error.
    if (n <= 0) {
        ReportError("Unsuccessful read from " + path);
        return false;
    }
    // read adds no closing NUL, so strnlen is bounded by the n bytes that arrived; the rest of
    // buffer is uninitialised.
    std::string text(buffer, strnlen(buffer, static_cast<size_t>(n)));
    // Sysfs ends a value with a newline, which would otherwise make "nand\n" differ from an
    // expected "nand".
    const size_t lineEnd = text.find('\n');
    if (lineEnd != std::string::npos) {
        text.erase(lineEnd);
    }
    // Assigned only here, so the caller's string is unchanged on false.
    value = text;
    return true;
}

bool ValidateMTD(const std::string& mtdName, const std::string& expectedName, uint32_t expectedSize,
                 bool exactSize, const std::string& expectedType) {
    // mtdName is the bare device name, such as "mtd3", not a path under /dev.
    const std::string directory = kMtdClassDirectory + mtdName;
    std::string value;
    // The one string serves each attribute in turn. A failed read ends the check before the
    // comparison, so a value left from the previous attribute is not compared.
    if (!ReadStringFromSysFSHandle(directory + "/name", value) || value != expectedName) {
        return MtdCheckFailed(mtdName, "name");
    }
    if (!ReadStringFromSysFSHandle(directory + "/size", value)) {
        return MtdCheckFailed(mtdName, "size");
    }
    const uint64_t size = ParseSize(value);
    // Compared in 64 bits, so a partition of 4 GiB or more is not cut down to 32. With 1048576
    // expected, a partition of 2097152 bytes passes as a minimum but fails when exactSize is set.
    if (exactSize ? size != expectedSize : size < expectedSize) {
        return MtdCheckFailed(mtdName, "size");
    }
    if (!ReadStringFromSysFSHandle(directory + "/type", value) || value != expectedType) {
        return MtdCheckFailed(mtdName, "type");
    }
    return true;
}

namespace sha1 {

bool ValidateNORPart(const std::string& device, uint32_t offset, uint32_t length,
                     const std::string& expectedDigest) {
    // The order matters: the name is claimed first, and if that fails the tool does not run.
    if (!ClaimDestination(kNorReadFile, kTempFileMode) ||
        !ReadFromNORPart(device, offset, kNorReadFile, length)) {
        LogToUpgradeLog("Failed reading from NOR partition");
        (void)unlink(kNorReadFile);
        return false;
    }
    // mtd_debug reads exactly length bytes, so the dump is hashed as it is, without the cut that
    // the NAND check needs.
    if (!VerifyFileHash(kNorReadFile, expectedDigest, true)) {
        LogToUpgradeLog("Failed verifying hash of NOR partition");
        (void)unlink(kNorReadFile);
        return false;
    }
    (void)unlink(kNorReadFile);
    return true;
}

bool ValidateNANDPart(const std::string& device, uint32_t offset, uint32_t length,
                      const std::string& expectedDigest) {
    // Both names are claimed before the dump starts. The failure branch removes both whichever
    // step failed; unlinking a name that does not exist does no harm.
    if (!ClaimDestination(kNandReadFile, kTempFileMode) ||
        !ClaimDestination(kNandCutFile, kTempFileMode) ||
        !ReadFromNANDPart(device, offset, kNandReadFile, length)) {
        LogToUpgradeLog("Failed reading from NAND partition");
        (void)unlink(kNandReadFile);
        (void)unlink(kNandCutFile);
        return false;
    }
    // nanddump reads whole pages: keep the first length bytes of the dump.
    std::ostringstream cut;
    // With 2048-byte pages and a length of 3000, the dump holds 4096 bytes and the cut keeps 3000.
    // The digest must cover only those, since the remaining 1096 are not part of the range asked
    // for.
    cut << "head -c " << length << " " << kNandReadFile << " > " << kNandCutFile;
    if (!RunFlashCommand(cut.str(), RunReport::BareCommandInLog)) {
        // Not a failure of its own: the digest test of the cut file decides.
        SysLog(LOG_DEBUG, "Unable to truncate the temp file\n");
    }
    (void)unlink(kNandReadFile);
    // The cut file was claimed empty, so if head failed it holds too little data and the digest
    // comparison is what rejects it.
    if (!VerifyFileHash(kNandCutFile, expectedDigest, true)) {
        LogToUpgradeLog("Failed verifying hash of NAND partition");
        (void)unlink(kNandCutFile);
        return false;
    }
    (void)unlink(kNandCutFile);
    return true;
}

}  // namespace sha1

}  // namespace vexo::upgrader::utils
