// The package reader: the router's only access to an upgrade package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFileInformation.h"

namespace vexo::upgradeFile {

class Sha256Capture;

// Verifies a package in one sequential pass and then copies single inner
// files out of it. No descriptor of the package is kept between calls.
class UpgradeFile {
public:
    UpgradeFile();
    explicit UpgradeFile(const std::string& path);
    ~UpgradeFile();
    UpgradeFile(const UpgradeFile&) = delete;
    UpgradeFile& operator=(const UpgradeFile&) = delete;

    // ParseFile(std::string()): the path given to the constructor.
    [[nodiscard]] bool ParseFile();
    // Reads the package at path (when not empty it becomes the reader's path)
    // and checks its header and every inner header and digest. True once the
    // inner content sizes add up to exactly the header's total; bytes after
    // that point are not read. On false, ErrorMessage() tells why and the
    // inner files that passed before the failure stay collected. Each parse
    // starts afresh: nothing of an earlier parse is kept. The package is
    // used only if it is a regular file, and opened so that nothing else
    // (a FIFO) can hold the parse. A chain of more than kMaxInnerFiles inner
    // files is refused, so that the records stay small.
    [[nodiscard]] bool ParseFile(const std::string& path);

    // A router package carries five inner files (the run extracts the fourth
    // and fifth); this leaves room for any layout a release could want, while
    // a parse's records, with signature data too, stay well under 1 MiB
    // whatever the package claims.
    static constexpr uint32_t kMaxInnerFiles = 1024;

    // Copies the content of collected inner file `index` to destination,
    // which is created 0755 (under the umask) or truncated; a symbolic link
    // there is not followed. On false, ErrorMessage() tells why and the
    // destination keeps whatever was written.
    [[nodiscard]] bool ExtractFile(uint32_t index, const std::string& destination);

    bool Valid() const;
    const std::string& ErrorMessage() const;

    // Asks the next parse to take, in the same pass as the MD5s, the SHA-256
    // of the package's bytes from its start to its meaningful length, and to
    // read what follows them, where a signature trailer would be. Extractions
    // afterwards refuse a package file that was replaced since the parse and
    // content that differs from the bytes the parse read, so that what is
    // extracted is what the signature covers.
    void TakeSignatureData();
    // After a successful parse with signature data: 128 * (k + 1) + fileSize,
    // the SHA-256 of the bytes before it, and at most kMaxTrailerSize + 1 bytes
    // that follow it, for signature::CheckSignature. Empty otherwise.
    const signature::SignatureData& TakenSignatureData() const { return signatureData; }
    uint64_t MeaningfulLength() const { return signatureData.meaningfulLength; }
    const signature::Sha256Digest& PackageDigest() const { return signatureData.packageDigest; }
    const std::vector<uint8_t>& Tail() const { return signatureData.tail; }

    // Asks the next parse to hand the content of inner file `index` to copy
    // as it digests it, chunk by chunk, so that a tool can copy an inner file
    // in the same read that verifies it: the bytes copied are the bytes
    // digested. A false from copy ends the parse.
    using ContentSink = std::function<bool(const uint8_t* bytes, size_t count)>;
    void CopyWhileParsing(uint32_t index, ContentSink copy);
    // Tells progress, before each block a parse reads, how many bytes of the
    // package it has taken so far (0 before the first), for a tool's
    // progress line; the router sets none.
    using ReadProgress = std::function<void(uint64_t bytesRead)>;
    void ReportReading(ReadProgress progress);

    // What the parse collected, for tools that show a package.
    const std::string& Path() const { return path; }
    const UpgradeFileInformation& Header() const { return header; }
    uint32_t InnerFileCount() const { return static_cast<uint32_t>(innerFiles.size()); }
    // index must be below InnerFileCount().
    const InnerFile& InnerFileAt(uint32_t index) const { return *innerFiles[index]; }
    uint32_t ContentOffset(uint32_t index) const { return contentOffsets[index]; }

private:
    class PackageStream;

    void Reset();
    [[nodiscard]] bool ParsePackageHeader(PackageStream& package);
    // Reads the next inner file at position; chainEnded tells whether its
    // content ends the chain.
    [[nodiscard]] bool ParseInnerFile(PackageStream& package, uint64_t& position, bool& chainEnded);
    // With signature data: what the parse took for the check.
    void TakeTail(PackageStream& package, uint64_t position);

    std::string path;
    UpgradeFileInformation header;
    std::vector<uint32_t> contentOffsets;
    std::vector<std::unique_ptr<InnerFile>> innerFiles;
    bool valid;
    std::string errorMessage;

    bool takeSignatureData = false;
    uint32_t copyIndex = 0;
    ContentSink copyWhileParsing;
    ReadProgress readProgress;
    signature::SignatureData signatureData;
    std::unique_ptr<Sha256Capture> capture;
};

}  // namespace vexo::upgradeFile
