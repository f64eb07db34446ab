// The 128-byte header at the start of an upgrade package.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vexo::upgradeFile {

// Unpacks and checks a package header handed over by the package reader; it
// reads no file itself. The descriptive fields are written to the upgrade log
// so that every attempt records which package it received.
class UpgradeFileInformation {
public:
    using Digest = std::array<uint8_t, 16>;

    UpgradeFileInformation();

    // True when the first 128 bytes of buffer carry the package identity and
    // a matching MD5 digest. Bytes beyond 128 are never looked at. On false,
    // ErrorMessage() tells why; a header that failed only its digest keeps
    // the values it carried and has logged its five description lines.
    [[nodiscard]] bool ParseHeader(const uint8_t* buffer, uint32_t length);

    // The sum of the inner files' content sizes, inner headers not counted.
    uint32_t FileSize() const;
    // Always 128: the format has no other header size.
    uint32_t HeaderSize() const;

    // The unpacked fields, for tools that show a package.
    bool HeaderValid() const { return headerValid; }
    uint16_t Version() const { return version; }
    const std::string& UpgradeName() const { return upgradeName; }
    const std::string& ReleaseName() const { return releaseName; }
    const std::string& FileDate() const { return fileDate; }
    uint32_t UpgradeId() const { return upgradeId; }
    const std::string& ExtraText1() const { return extraText1; }
    const std::string& ExtraText2() const { return extraText2; }
    uint32_t ExtraValue() const { return extraValue; }
    const Digest& HeaderMd5() const { return headerMd5; }
    const std::string& ErrorMessage() const { return errorMessage; }

private:
    bool headerValid;
    uint16_t version;
    std::string upgradeName;
    std::string releaseName;
    std::string fileDate;
    uint32_t upgradeId;
    std::string extraText1;
    std::string extraText2;
    uint32_t extraValue;
    uint32_t fileSize;
    Digest headerMd5;
    std::string errorMessage;
};

}  // namespace vexo::upgradeFile
