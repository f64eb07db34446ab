// The package reader: the router's only access to an upgrade package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/UpgradeFileInformation.h"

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

    // What the parse collected, for tools that show a package.
    const std::string& Path() const { return path; }
    const UpgradeFileInformation& Header() const { return header; }
    uint32_t InnerFileCount() const { return static_cast<uint32_t>(innerFiles.size()); }
    // index must be below InnerFileCount().
    const InnerFile& InnerFileAt(uint32_t index) const { return *innerFiles[index]; }
    uint32_t ContentOffset(uint32_t index) const { return contentOffsets[index]; }

private:
    std::string path;
    UpgradeFileInformation header;
    std::vector<uint32_t> contentOffsets;
    std::vector<std::unique_ptr<InnerFile>> innerFiles;
    bool valid;
    std::string errorMessage;
};

}  // namespace vexo::upgradeFile
