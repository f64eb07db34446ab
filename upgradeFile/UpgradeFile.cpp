#include "upgradeFile/UpgradeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include <openssl/md5.h>

#include "upgradeFile/PackageLayout.h"
#include "upgradeFile/Sha256Capture.h"
#include "upgrader/utils/ByteText.h"
#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/FixedNames.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/OpenSsl.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgradeFile {

namespace {

using upgrader::utils::FileDescriptor;
using upgrader::utils::LogText;
using upgrader::utils::openssl::DigestContext;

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
constexpr const char* kTooManyInnerFiles = "Too many inner files: a package holds at most ";
constexpr const char* kInvalidOffset = "Invalid offset";
constexpr const char* kCouldNotOpenUpgradeFile = "Couldn't open upgrade file ";
constexpr const char* kUnableToFindInternalFile = "Unable to find internal file in ";
constexpr const char* kCouldNotOpenExtractionFile = "Couldn't open extraction file ";
constexpr const char* kErrorReadingInternalFile = "Error reading internal file to extract";
constexpr const char* kCouldNotWriteExtractionFile = "Couldn't write extraction file ";
constexpr const char* kUnableToCopyContent = "Unable to copy the inner file's content";
constexpr const char* kErrorSeparator = ": error: ";
constexpr const char* kUpgradeFileSize = "Upgrade file size ";
// With signature data taken: the package's digest, and what the extraction
// found changed since the parse.
constexpr const char* kUnableToDigest = "Unable to compute the package digest";
constexpr const char* kReplacedAfterParse = " was replaced after it was verified";
constexpr const char* kChangedAfterParse = " changed after it was verified";

// Names in the reader's texts are shown as one line of text: the package's
// name is chosen by whoever uploads it, and the texts go to the log.
std::string SystemError(const char* prefix, const std::string& name, const std::string& reason) {
    return prefix + LogText(name) + kErrorSeparator + reason;
}

// A libcrypto failure keeps libcrypto's reason.
std::string DigestFailure() {
    return std::string(kUnableToDigest) + " (OpenSSL: " + upgrader::utils::openssl::ErrorReason() +
           ")";
}

// Whatever uploads the package may run as another user and may put anything
// at its name: it is opened as every named file is (a FIFO cannot hold the
// run) and used only if it is a regular file; its digests and signature
// vouch for its bytes. On failure reason tells why, in the reader's own
// texts, and the result is not open.
FileDescriptor OpenPackage(const std::string& path, struct stat& st, std::string& reason) {
    FileDescriptor fd;
    std::string opener;
    if (!upgrader::utils::OpenRegularFile(path, fd, st, opener)) {
        reason = errno != 0
                     ? std::strerror(errno)
                     : std::string(upgrader::utils::FileKind(st.st_mode)) + ", not a regular file";
    }
    return fd;
}

// Under the reader's chunks of at most 1024 bytes, the package and the
// extracted file are read and written a large block at a time, so that a
// package of tens of MiB is not 1 KiB syscalls.
constexpr size_t kBlockSize = 128 * 1024;

// The extraction's copy: the content is read from the package a block at a
// time, taken by the copy loop in chunks of at most 1024 bytes, and each
// block is written to the extracted file in place once all of it is taken,
// so that the bytes make no more passes through memory than a plain read
// and write would. Nothing beyond the content is read.
class ContentCopy {
public:
    // What Take gives: count bytes at bytes; none at the end of the package,
    // on a read error, or when writing out a taken block failed (writeFailed,
    // with error holding errno).
    struct Taken {
        const uint8_t* bytes = nullptr;
        size_t count = 0;
        bool writeFailed = false;
        int error = 0;
    };

    ContentCopy(FileDescriptor package, FileDescriptor output)
        : package_(std::move(package)),
          output_(std::move(output)),
          block_(std::make_unique<uint8_t[]>(kBlockSize)) {}

    // The next at most `count` bytes, of `left` still to come in the content.
    Taken Take(size_t count, uint64_t left) {
        Taken taken;
        if (taken_ == filled_) {
            if (!Flush(taken.error)) {
                taken.writeFailed = true;
                return taken;
            }
            if (!upgrader::utils::ReadAt(package_.Get(), block_.get(),
                                         static_cast<size_t>(std::min<uint64_t>(left, kBlockSize)),
                                         -1, filled_) ||
                filled_ == 0) {
                filled_ = 0;
                return taken;
            }
        }
        taken.count = std::min(count, filled_ - taken_);
        taken.bytes = block_.get() + taken_;
        taken_ += taken.count;
        return taken;
    }
    // Writes out what was taken and closes the extracted file: a close that
    // fails is a late write failure. On false, error holds errno.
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
        if (!upgrader::utils::WriteAll(output_.Get(), block_.get(), taken)) {
            error = errno;
            return false;
        }
        return true;
    }

    FileDescriptor package_;
    FileDescriptor output_;
    std::unique_ptr<uint8_t[]> block_;
    size_t filled_ = 0;
    size_t taken_ = 0;
};

}  // namespace

// The parse reads the package a block at a time into a ring of blocks; every
// header and chunk of content still passes through the parse's one 1024-byte
// buffer. Each block, once the parse has taken it, goes to the SHA-256
// capture, which may digest it on a thread of its own while the parse reads
// and digests the next; a block is read into again only once the capture is
// done with it.
class UpgradeFile::PackageStream {
public:
    PackageStream(FileDescriptor fd, Sha256Capture& capture, const ReadProgress& progress)
        : fd_(std::move(fd)),
          blocks_(
              std::make_unique<uint8_t[]>(kBlockSize * (capture.On() ? Sha256Capture::kSlots : 1))),
          capture_(capture),
          progress_(progress) {}
    // The capture's thread ends before the blocks it reads go.
    ~PackageStream() { (void)capture_.Finish(); }
    PackageStream(const PackageStream&) = delete;
    PackageStream& operator=(const PackageStream&) = delete;

    // True when exactly count bytes were read (and go to the capture).
    bool ReadExactly(uint8_t* buffer, size_t count) { return ReadUpTo(buffer, count) == count; }
    // Up to count bytes; fewer at the end of the file or on a read error.
    size_t ReadUpTo(uint8_t* buffer, size_t count) {
        size_t done = 0;
        while (done < count) {
            if (taken_ == filled_ && !NextBlock()) {
                break;
            }
            const size_t n = std::min(count - done, filled_ - taken_);
            std::memcpy(buffer + done, Block() + taken_, n);
            taken_ += n;
            done += n;
        }
        return done;
    }

    // The capture's marks, after every byte before them.
    bool ContentStarts() { return HandOn() && capture_.ContentStarts(); }
    bool ContentEnds() { return HandOn() && capture_.ContentEnds(); }
    // Hands on what the parse took and waits for the capture to digest it
    // all; the bytes read afterwards are not digested. False when the
    // digest failed.
    bool FinishCapture() {
        const bool handed = HandOn();
        finished_ = true;
        return capture_.Finish() && handed;
    }

    Sha256Capture& Capture() { return capture_; }
    // Every header and every chunk of content passes through this one buffer.
    std::array<uint8_t, kChunkSize>& Buffer() { return chunk_; }

private:
    uint8_t* Block() { return blocks_.get() + slot_ * kBlockSize; }
    size_t Slots() const { return capture_.On() ? Sha256Capture::kSlots : 1; }

    // Gives the capture what the parse has taken of the block and not yet
    // handed on.
    bool HandOn() {
        if (!capture_.On() || finished_ || taken_ == handed_) {
            return true;
        }
        const size_t from = handed_;
        handed_ = taken_;
        return capture_.Feed(slot_, Block() + from, taken_ - from);
    }

    // The one place the package is read.
    bool NextBlock() {
        if (!HandOn()) {
            return false;
        }
        // What the parse has taken so far: the first block's header, and the
        // lines it logs, come before any progress.
        read_ += filled_;
        if (progress_) {
            progress_(read_);
        }
        slot_ = (slot_ + 1) % Slots();
        capture_.ReleaseSlot(slot_);
        taken_ = 0;
        handed_ = 0;
        if (!upgrader::utils::ReadAt(fd_.Get(), Block(), kBlockSize, -1, filled_)) {
            filled_ = 0;  // nothing of a failed read is taken
            return false;
        }
        return filled_ > 0;
    }

    FileDescriptor fd_;
    std::unique_ptr<uint8_t[]> blocks_;
    Sha256Capture& capture_;
    const ReadProgress& progress_;
    uint64_t read_ = 0;
    size_t slot_ = 0;
    size_t filled_ = 0;
    size_t taken_ = 0;
    size_t handed_ = 0;
    bool finished_ = false;
    std::array<uint8_t, kChunkSize> chunk_{};
};

UpgradeFile::UpgradeFile() : valid(false) {}

UpgradeFile::UpgradeFile(const std::string& packagePath) : path(packagePath), valid(false) {}

UpgradeFile::~UpgradeFile() = default;

void UpgradeFile::TakeSignatureData() { takeSignatureData = true; }

void UpgradeFile::CopyWhileParsing(uint32_t index, ContentSink copy) {
    copyIndex = index;
    copyWhileParsing = std::move(copy);
}

void UpgradeFile::ReportReading(ReadProgress progress) { readProgress = std::move(progress); }

void UpgradeFile::Reset() {
    header = UpgradeFileInformation();
    contentOffsets.clear();
    innerFiles.clear();
    valid = false;
    errorMessage.clear();
    signatureData = signature::SignatureData();
    capture.reset();
}

bool UpgradeFile::ParseFile() { return ParseFile(std::string()); }

bool UpgradeFile::ParseFile(const std::string& newPath) {
    // A reader holds one package: nothing of an earlier parse may pass for
    // this one's.
    Reset();
    if (!newPath.empty() && newPath != path) {
        path = newPath;
    }
    if (path.empty()) {
        errorMessage = kNoFileSpecified;
        return false;
    }

    struct stat st {};
    std::string reason;
    FileDescriptor fd = OpenPackage(path, st, reason);
    if (!fd.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenFile, path, reason);
        return false;
    }
    capture = std::make_unique<Sha256Capture>(takeSignatureData);
    if (!capture->Start(st.st_dev, st.st_ino)) {
        errorMessage = DigestFailure();
        return false;
    }
    PackageStream package(std::move(fd), *capture, readProgress);
    if (!ParsePackageHeader(package)) {
        return false;
    }
    // 64 bits, so that no chain of 32-bit sizes can wrap the position or the
    // end it is compared with.
    uint64_t position = layout::kHeaderSize;
    for (bool chainEnded = false; !chainEnded;) {
        if (!ParseInnerFile(package, position, chainEnded)) {
            return false;
        }
    }
    if (!package.FinishCapture()) {
        errorMessage = DigestFailure();
        return false;
    }
    TakeTail(package, position);
    valid = true;
    return true;
}

bool UpgradeFile::ParsePackageHeader(PackageStream& package) {
    std::array<uint8_t, kChunkSize>& buffer = package.Buffer();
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
    return true;
}

bool UpgradeFile::ParseInnerFile(PackageStream& package, uint64_t& position, bool& chainEnded) {
    if (innerFiles.size() >= kMaxInnerFiles) {
        errorMessage = kTooManyInnerFiles + std::to_string(kMaxInnerFiles);
        return false;
    }
    auto entry = std::make_unique<InnerFile>();
    MD5_CTX context;
    MD5_Init(&context);

    std::array<uint8_t, kChunkSize>& buffer = package.Buffer();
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
    if (!package.ContentStarts()) {
        errorMessage = DigestFailure();
        return false;
    }

    const bool copying = copyWhileParsing && innerFiles.size() == copyIndex;
    for (uint32_t remaining = entry->FileSize(); remaining > 0;) {
        const uint32_t chunk = std::min(remaining, kChunkSize);
        if (!package.ReadExactly(buffer.data(), chunk)) {
            errorMessage = kUnableToReadBytes;
            return false;
        }
        MD5_Update(&context, buffer.data(), chunk);
        if (copying && !copyWhileParsing(buffer.data(), chunk)) {
            errorMessage = kUnableToCopyContent;
            return false;
        }
        remaining -= chunk;
        position += chunk;
    }

    InnerFileInformation::Digest digest{};
    MD5_Final(digest.data(), &context);
    if (!entry->ValidateMD5Hash(digest.data(), static_cast<uint32_t>(digest.size()))) {
        errorMessage = kInnerMd5Failed;
        return false;
    }
    if (!package.ContentEnds()) {
        errorMessage = DigestFailure();
        return false;
    }

    contentOffsets.push_back(static_cast<uint32_t>(contentOffset));
    innerFiles.push_back(std::move(entry));
    const uint64_t headerCount = innerFiles.size() + 1;
    chainEnded = position == layout::kHeaderSize * headerCount + header.FileSize();
    return true;
}

void UpgradeFile::TakeTail(PackageStream& package, uint64_t position) {
    if (!package.Capture().On()) {
        return;
    }
    // The digest up to the end of the last content is the package's.
    signatureData.packageDigest = package.Capture().LastEnd();
    signatureData.meaningfulLength = position;
    std::vector<uint8_t>& tail = signatureData.tail;
    tail.resize(signature::kMaxTrailerSize + 1);
    tail.resize(package.ReadUpTo(tail.data(), tail.size()));
}

bool UpgradeFile::ExtractFile(uint32_t index, const std::string& destination) {
    if (index >= innerFiles.size()) {
        errorMessage = kInvalidOffset;
        return false;
    }

    struct stat st {};
    std::string reason;
    FileDescriptor package = OpenPackage(path, st, reason);
    if (!package.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenUpgradeFile, path, reason);
        return false;
    }
    // With signature data, the content must be the bytes the parse read; a
    // different file at the path is refused before anything is written.
    DigestContext check;
    if (capture && capture->Covers(index)) {
        if (!capture->SameFile(st.st_dev, st.st_ino)) {
            errorMessage = "Upgrade file " + LogText(path) + kReplacedAfterParse;
            return false;
        }
        if (!capture->ResumeAt(index, check)) {
            errorMessage = DigestFailure();
            return false;
        }
    }
    if (lseek(package.Get(), static_cast<off_t>(contentOffsets[index]), SEEK_SET) < 0) {
        errorMessage = SystemError(kUnableToFindInternalFile, path, std::strerror(errno));
        return false;
    }

    // The destinations are fixed names under /tmp that anyone can create first.
    FileDescriptor output =
        upgrader::utils::OpenFixedName(destination, O_WRONLY | O_CREAT | O_TRUNC, kExtractionMode);
    if (!output.IsOpen()) {
        errorMessage = SystemError(kCouldNotOpenExtractionFile, destination, std::strerror(errno));
        return false;
    }
    ContentCopy copy(std::move(package), std::move(output));

    int error = 0;
    for (uint32_t remaining = innerFiles[index]->FileSize(); remaining > 0;) {
        const ContentCopy::Taken taken = copy.Take(std::min(remaining, kChunkSize), remaining);
        if (taken.writeFailed) {
            errorMessage = kCouldNotWriteExtractionFile + LogText(destination) + kErrorSeparator +
                           std::strerror(taken.error);
            (void)copy.Close(error);
            return false;
        }
        if (taken.count == 0) {
            errorMessage = kErrorReadingInternalFile;
            // Whatever was copied before stays in the destination.
            (void)copy.Close(error);
            return false;
        }
        if (check && EVP_DigestUpdate(check.get(), taken.bytes, taken.count) != 1) {
            errorMessage = DigestFailure();
            (void)copy.Close(error);
            return false;
        }
        remaining -= static_cast<uint32_t>(taken.count);
    }
    if (!copy.Close(error)) {
        errorMessage = kCouldNotWriteExtractionFile + LogText(destination) + kErrorSeparator +
                       std::strerror(error);
        return false;
    }
    if (check && !capture->EndsAsParsed(index, check.get())) {
        errorMessage = "Inner file " + std::to_string(index) + " of upgrade file " + LogText(path) +
                       kChangedAfterParse;
        return false;
    }
    return true;
}

bool UpgradeFile::Valid() const { return valid; }

const std::string& UpgradeFile::ErrorMessage() const { return errorMessage; }

}  // namespace vexo::upgradeFile
