#include "upgradeFile/UpgradeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include <openssl/evp.h>
#include <openssl/md5.h>

#include "upgradeFile/PackageLayout.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgradeFile {

namespace {

using upgrader::utils::FileDescriptor;
using upgrader::utils::Stream;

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
// With signature data taken: the package's digest, and what the extraction
// found changed since the parse.
constexpr const char* kUnableToDigest = "Unable to compute the package digest";
constexpr const char* kReplacedAfterParse = " was replaced after it was verified";
constexpr const char* kChangedAfterParse = " changed after it was verified";

std::string SystemError(const char* prefix, const std::string& name, int error) {
    return prefix + name + kErrorSeparator + std::strerror(error);
}

// Under the reader's chunks of at most 1024 bytes, the package and the
// extracted file are read and written a large block at a time, so that a
// package of tens of MiB is not 1 KiB syscalls.
constexpr size_t kBlockSize = 128 * 1024;

// The parse reads through a C stream with a block-sized buffer; every chunk
// still passes through the parse's one 1024-byte buffer. Given a digest, the
// stream feeds it every byte it reads, in the same pass.
class PackageStream {
public:
    explicit PackageStream(const std::string& path)
        : buffer_(std::make_unique<char[]>(kBlockSize)), file_(std::fopen(path.c_str(), "rbe")) {
        if (file_.IsOpen()) {
            (void)std::setvbuf(file_.Get(), buffer_.get(), _IOFBF, kBlockSize);
        }
    }

    bool IsOpen() const { return file_.IsOpen(); }
    int Descriptor() const { return fileno(file_.Get()); }
    void FeedDigest(EVP_MD_CTX* digest) { digest_ = digest; }
    // True when exactly count bytes were read.
    bool ReadExactly(uint8_t* buffer, size_t count) {
        return std::fread(buffer, 1, count, file_.Get()) == count &&
               (digest_ == nullptr || EVP_DigestUpdate(digest_, buffer, count) == 1);
    }
    // Up to count bytes, without feeding the digest; fewer at the end of the file.
    size_t ReadUpTo(uint8_t* buffer, size_t count) {
        return std::fread(buffer, 1, count, file_.Get());
    }

private:
    // Declared first, so that the stream is closed before its buffer goes.
    std::unique_ptr<char[]> buffer_;
    Stream file_;
    EVP_MD_CTX* digest_ = nullptr;
};

// The extraction's copy: the content is read from the package a block at a
// time, taken by the copy loop in chunks of at most 1024 bytes, and each
// block is written to the extracted file in place once all of it is taken,
// so that the bytes make no more passes through memory than a plain read
// and write would. Nothing beyond the content is read.
class ContentCopy {
public:
    ContentCopy(FileDescriptor package, FileDescriptor output)
        : package_(std::move(package)),
          output_(std::move(output)),
          block_(std::make_unique<uint8_t[]>(kBlockSize)) {}

    // Takes the next at most `count` bytes, of `left` still to come in the
    // content, and points bytes at them; returns how many: 0 at the end of
    // the package or on a read error. A taken block is written out first; on
    // a write failure the result is also 0, and error tells why.
    size_t Take(size_t count, uint64_t left, const uint8_t*& bytes, bool& writeFailed, int& error) {
        if (taken_ == filled_) {
            if (!Flush(error)) {
                writeFailed = true;
                return 0;
            }
            ssize_t n = 0;
            do {
                n = read(package_.Get(), block_.get(), std::min<uint64_t>(left, kBlockSize));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                return 0;
            }
            filled_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(count, filled_ - taken_);
        bytes = block_.get() + taken_;
        taken_ += n;
        return n;
    }
    // Writes out what was taken and closes the extracted file. On false,
    // error holds errno, or 0 for a write that wrote nothing.
    bool Close(int& error) {
        if (!Flush(error)) {
            return false;
        }
        if (!output_.Close()) {
            error = errno;
            return false;
        }
        return true;
    }

private:
    bool Flush(int& error) {
        const size_t taken = taken_;
        taken_ = 0;
        filled_ = 0;
        for (size_t written = 0; written < taken;) {
            const ssize_t n = write(output_.Get(), block_.get() + written, taken - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A write that makes no progress would be repeated forever.
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                return false;
            }
            written += static_cast<size_t>(n);
        }
        return true;
    }

    FileDescriptor package_;
    FileDescriptor output_;
    std::unique_ptr<uint8_t[]> block_;
    size_t filled_ = 0;
    size_t taken_ = 0;
};

bool FinishCopy(const EVP_MD_CTX* digest, signature::Sha256Digest& result) {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int size = 0;
    const bool done = copy != nullptr && EVP_MD_CTX_copy_ex(copy, digest) == 1 &&
                      EVP_DigestFinal_ex(copy, result.data(), &size) == 1 && size == result.size();
    EVP_MD_CTX_free(copy);
    return done;
}

}  // namespace

UpgradeFile::UpgradeFile() : valid(false) {}

UpgradeFile::UpgradeFile(const std::string& packagePath) : path(packagePath), valid(false) {}

UpgradeFile::~UpgradeFile() = default;

void UpgradeFile::DigestContextFree::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

void UpgradeFile::TakeSignatureData() { takeSignatureData = true; }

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
    DigestContext packageSha;
    if (takeSignatureData) {
        struct stat st {};
        packageSha.reset(EVP_MD_CTX_new());
        if (fstat(package.Descriptor(), &st) != 0 || !packageSha ||
            EVP_DigestInit_ex(packageSha.get(), EVP_sha256(), nullptr) != 1) {
            errorMessage = kUnableToDigest;
            return false;
        }
        parsedDevice = st.st_dev;
        parsedInode = st.st_ino;
        package.FeedDigest(packageSha.get());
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

        ContentCheck check;
        if (packageSha) {
            check.atStart.reset(EVP_MD_CTX_new());
            if (!check.atStart || EVP_MD_CTX_copy_ex(check.atStart.get(), packageSha.get()) != 1) {
                errorMessage = kUnableToDigest;
                return false;
            }
        }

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
        if (packageSha && !FinishCopy(packageSha.get(), check.atEnd)) {
            errorMessage = kUnableToDigest;
            return false;
        }

        contentOffsets.push_back(static_cast<uint32_t>(contentOffset));
        innerFiles.push_back(std::move(entry));
        if (packageSha) {
            contentChecks.push_back(std::move(check));
        }

        ++headerCount;
        if (position == layout::kHeaderSize * headerCount + header.FileSize()) {
            if (packageSha) {
                // The digest up to the end of the last content is the package's.
                packageDigest = contentChecks.back().atEnd;
                meaningfulLength = position;
                tail.resize(signature::kTrailerSize + 1);
                tail.resize(package.ReadUpTo(tail.data(), tail.size()));
            }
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

    FileDescriptor package(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenUpgradeFile, path, errno);
        return false;
    }
    // With signature data, the content must be the bytes the parse read; a
    // different file at the path is refused before anything is written.
    DigestContext check;
    if (index < contentChecks.size()) {
        struct stat st {};
        if (fstat(package.Get(), &st) != 0 || st.st_dev != parsedDevice ||
            st.st_ino != parsedInode) {
            errorMessage = "Upgrade file " + path + kReplacedAfterParse;
            return false;
        }
        check.reset(EVP_MD_CTX_new());
        if (!check || EVP_MD_CTX_copy_ex(check.get(), contentChecks[index].atStart.get()) != 1) {
            errorMessage = kUnableToDigest;
            return false;
        }
    }
    if (lseek(package.Get(), static_cast<off_t>(contentOffsets[index]), SEEK_SET) < 0) {
        errorMessage = SystemError(kUnableToFindInternalFile, path, errno);
        return false;
    }

    // The destinations are fixed names under /tmp that anyone can create first.
    FileDescriptor output =
        upgrader::utils::OpenFixedName(destination, O_WRONLY | O_CREAT | O_TRUNC, kExtractionMode);
    if (!output.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenExtractionFile, destination, errno);
        return false;
    }
    ContentCopy copy(std::move(package), std::move(output));

    int error = 0;
    bool writeFailed = false;
    for (uint32_t remaining = innerFiles[index]->FileSize(); remaining > 0;) {
        const uint8_t* bytes = nullptr;
        const size_t got =
            copy.Take(std::min(remaining, kChunkSize), remaining, bytes, writeFailed, error);
        if (writeFailed) {
            break;
        }
        if (got == 0) {
            errorMessage = kErrorReadingInternalFile;
            // Whatever was copied before stays in the destination.
            (void)copy.Close(error);
            return false;
        }
        if (check && EVP_DigestUpdate(check.get(), bytes, got) != 1) {
            errorMessage = kUnableToDigest;
            (void)copy.Close(error);
            return false;
        }
        remaining -= static_cast<uint32_t>(got);
    }
    if (writeFailed || !copy.Close(error)) {
        errorMessage = kCouldNotWriteExtractionFile + destination + kErrorSeparator +
                       (error != 0 ? std::strerror(error) : kNothingWritten);
        return false;
    }
    if (check) {
        signature::Sha256Digest extracted{};
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(check.get(), extracted.data(), &size) != 1 ||
            extracted != contentChecks[index].atEnd) {
            errorMessage = "Inner file " + std::to_string(index) + " of upgrade file " + path +
                           kChangedAfterParse;
            return false;
        }
    }
    return true;
}

bool UpgradeFile::Valid() const { return valid; }

const std::string& UpgradeFile::ErrorMessage() const { return errorMessage; }

}  // namespace vexo::upgradeFile
