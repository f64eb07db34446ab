#include "upgradeFile/UpgradeFile.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/md5.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "upgradeFile/PackageLayout.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgradeFile {

namespace {

using upgrader::utils::FileDescriptor;

constexpr uint32_t kChunkSize = 1024;
constexpr mode_t kExtractionMode = 0755;

constexpr const char* kNoFileSpecified = "No file specified";
constexpr const char* kCouldNotOpenFile = "Couldn't open file ";
constexpr const char* kUnableToReadHeaderBytes = "Unable to read header bytes";
constexpr const char* kUnableToParseHeader = "Unable to parse header";
constexpr const char* kUnableToReadInnerHeader = "Unable to read inner file header";
constexpr const char* kUnableToParseInnerHeader = "Unable to parse inner header";
constexpr const char* kUnableToReadBytes = "Unable to read bytes";
constexpr const char* kInnerMd5Failed = "Inner header MD5 check failed";
// Content offsets are kept in 32 bits; one further out cannot be extracted.
constexpr const char* kContentOffsetTooLarge = "Inner file content offset out of range";
constexpr const char* kInvalidOffset = "Invalid offset";
constexpr const char* kCouldNotOpenUpgradeFile = "Couldn't open upgrade file ";
constexpr const char* kUnableToFindInternalFile = "Unable to find internal file in ";
constexpr const char* kCouldNotOpenExtractionFile = "Couldn't open extraction file ";
constexpr const char* kErrorReadingInternalFile = "Error reading internal file to extract";
constexpr const char* kCouldNotWriteExtractionFile = "Couldn't write extraction file ";
constexpr const char* kNothingWritten = "no bytes were written";
constexpr const char* kErrorSeparator = ": error: ";
constexpr const char* kUpgradeFileSize = "Upgrade file size ";

std::string SystemError(const char* prefix, const std::string& name, int error) {
    return prefix + name + kErrorSeparator + std::strerror(error);
}

// The parse reads the package through a C stream: the chunks still pass
// through the one 1024-byte buffer, while the C library fetches the file a
// block at a time, so that a package of tens of MiB is not 1 KiB syscalls.
class PackageStream {
public:
    explicit PackageStream(const std::string& path) : file_(std::fopen(path.c_str(), "rbe")) {}
    ~PackageStream() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    PackageStream(const PackageStream&) = delete;
    PackageStream& operator=(const PackageStream&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    // True when exactly count bytes were read.
    bool ReadExactly(uint8_t* buffer, size_t count) {
        return std::fread(buffer, 1, count, file_) == count;
    }

private:
    std::FILE* file_;
};

}  // namespace

UpgradeFile::UpgradeFile() : valid(false) {}

UpgradeFile::UpgradeFile(const std::string& packagePath) : path(packagePath), valid(false) {}

UpgradeFile::~UpgradeFile() = default;

bool UpgradeFile::ParseFile() { return ParseFile(std::string()); }

bool UpgradeFile::ParseFile(const std::string& newPath) {
    if (!newPath.empty() && newPath != path) {
        path = newPath;
    }
    if (path.empty()) {
        errorMessage = kNoFileSpecified;
        return false;
    }

    PackageStream package(path);
    if (!package.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenFile, path, errno);
        return false;
    }

    // Every header and every chunk of content passes through this one buffer.
    std::array<uint8_t, kChunkSize> buffer{};
    if (!package.ReadExactly(buffer.data(), layout::kHeaderSize)) {
        errorMessage = kUnableToReadHeaderBytes;
        return false;
    }
    if (!header.ParseHeader(buffer.data(), layout::kHeaderSize)) {
        errorMessage = kUnableToParseHeader;
        return false;
    }
    std::ostringstream sizeLine;
    sizeLine << kUpgradeFileSize << header.FileSize();
    (void)upgrader::utils::LogToUpgradeLog(sizeLine.str());

    // 64 bits, so that no chain of 32-bit sizes can wrap the position or the
    // end it is compared with.
    uint64_t position = layout::kHeaderSize;
    uint64_t headerCount = 1;
    for (;;) {
        auto entry = std::make_unique<InnerFile>();
        MD5_CTX context;
        MD5_Init(&context);

        if (!package.ReadExactly(buffer.data(), layout::kHeaderSize)) {
            errorMessage = kUnableToReadInnerHeader;
            return false;
        }
        MD5_Update(&context, buffer.data(), layout::kDigestedHeaderBytes);
        if (!entry->ParseHeader(buffer.data(), layout::kHeaderSize)) {
            errorMessage = kUnableToParseInnerHeader;
            return false;
        }

        const uint64_t contentOffset = position + layout::kHeaderSize;
        if (contentOffset > std::numeric_limits<uint32_t>::max()) {
            errorMessage = kContentOffsetTooLarge;
            return false;
        }
        position = contentOffset;

        for (uint32_t remaining = entry->FileSize(); remaining > 0;) {
            const uint32_t chunk = std::min(remaining, kChunkSize);
            if (!package.ReadExactly(buffer.data(), chunk)) {
                errorMessage = kUnableToReadBytes;
                return false;
            }
            MD5_Update(&context, buffer.data(), chunk);
            remaining -= chunk;
            position += chunk;
        }

        InnerFileInformation::Digest digest{};
        MD5_Final(digest.data(), &context);
        if (!entry->ValidateMD5Hash(digest.data(), static_cast<uint32_t>(digest.size()))) {
            errorMessage = kInnerMd5Failed;
            return false;
        }

        contentOffsets.push_back(static_cast<uint32_t>(contentOffset));
        innerFiles.push_back(std::move(entry));

        ++headerCount;
        if (position == layout::kHeaderSize * headerCount + header.FileSize()) {
            valid = true;
            return true;
        }
    }
}

bool UpgradeFile::ExtractFile(uint32_t index, const std::string& destination) {
    if (index >= innerFiles.size()) {
        errorMessage = kInvalidOffset;
        return false;
    }

    const FileDescriptor package(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenUpgradeFile, path, errno);
        return false;
    }
    if (lseek(package.Get(), static_cast<off_t>(contentOffsets[index]), SEEK_SET) < 0) {
        errorMessage = SystemError(kUnableToFindInternalFile, path, errno);
        return false;
    }

    // The destinations are fixed names under /tmp that anyone can create
    // first: never follow a link planted there.
    const FileDescriptor output(open(destination.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                     kExtractionMode));
    if (!output.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenExtractionFile, destination, errno);
        return false;
    }

    std::array<uint8_t, kChunkSize> buffer{};
    for (uint32_t remaining = innerFiles[index]->FileSize(); remaining > 0;) {
        const ssize_t got = read(package.Get(), buffer.data(), std::min(remaining, kChunkSize));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            errorMessage = kErrorReadingInternalFile;
            return false;
        }
        const size_t chunk = static_cast<size_t>(got);
        for (size_t written = 0; written < chunk;) {
            const ssize_t n = write(output.Get(), buffer.data() + written, chunk - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                errorMessage = SystemError(kCouldNotWriteExtractionFile, destination, errno);
                return false;
            }
            // A write that makes no progress would be repeated forever.
            if (n == 0) {
                errorMessage = kCouldNotWriteExtractionFile + destination + kErrorSeparator +
                               kNothingWritten;
                return false;
            }
            written += static_cast<size_t>(n);
        }
        remaining -= static_cast<uint32_t>(chunk);
    }
    return true;
}

bool UpgradeFile::Valid() const { return valid; }

const std::string& UpgradeFile::ErrorMessage() const { return errorMessage; }

}  // namespace vexo::upgradeFile
