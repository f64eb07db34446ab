// The package reader: the router's only access to an upgrade package.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFileInformation.h"

struct evp_md_ctx_st;

namespace vexo::upgradeFile {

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
    // inner files that passed before the failure stay collected.
    [[nodiscard]] bool ParseFile(const std::string& path);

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
    // the SHA-256 of the bytes before it, and at most kTrailerSize + 1 bytes
    // that follow it.
    uint64_t MeaningfulLength() const { return meaningfulLength; }
    const signature::Sha256Digest& PackageDigest() const { return packageDigest; }
    const std::vector<uint8_t>& Tail() const { return tail; }

    // What the parse collected, for tools that show a package.
    const std::string& Path() const { return path; }
    const UpgradeFileInformation& Header() const { return header; }
    uint32_t InnerFileCount() const { return static_cast<uint32_t>(innerFiles.size()); }
    // index must be below InnerFileCount().
    const InnerFile& InnerFileAt(uint32_t index) const { return *innerFiles[index]; }
    uint32_t ContentOffset(uint32_t index) const { return contentOffsets[index]; }

private:
    struct DigestContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    using DigestContext = std::unique_ptr<evp_md_ctx_st, DigestContextFree>;
    // For each collected inner file: the package digest as it stood where the
    // content starts, and the SHA-256 of the package up to the content's end.
    // Fed the extracted content, the first must end as the second.
    struct ContentCheck {
        DigestContext atStart;
        signature::Sha256Digest atEnd;
    };

    std::string path;
    UpgradeFileInformation header;
    std::vector<uint32_t> contentOffsets;
    std::vector<std::unique_ptr<InnerFile>> innerFiles;
    bool valid;
    std::string errorMessage;

    bool takeSignatureData = false;
    dev_t parsedDevice = 0;
    ino_t parsedInode = 0;
    uint64_t meaningfulLength = 0;
    signature::Sha256Digest packageDigest{};
    std::vector<uint8_t> tail;
    std::vector<ContentCheck> contentChecks;
};

}  // namespace vexo::upgradeFile
