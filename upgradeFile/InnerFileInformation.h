// The 128-byte inner header in front of each inner file of a package, and the
// reader's entry for one inner file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vexo::upgradeFile {

// Unpacks one inner header from a buffer and later compares the digest that
// the package reader computed over the header and the content with the stored
// one. Reads no file and logs nothing.
class InnerFileInformation {
public:
    using Digest = std::array<uint8_t, 16>;

    InnerFileInformation();

    // True when the first 128 bytes of buffer carry the inner identity; the
    // fields are then unpacked. The digest is not tested here: the content it
    // covers is not in the buffer. On false nothing but ErrorMessage() changes.
    [[nodiscard]] bool ParseHeader(const uint8_t* buffer, uint32_t length);

    // True when the first 16 of count bytes equal the stored digest; false
    // when fewer than 16 are given.
    [[nodiscard]] bool ValidateMD5Hash(const uint8_t* digest, uint32_t count) const;

    // Count of content bytes that follow the inner header.
    uint32_t FileSize() const;

    // The unpacked fields, for tools that show a package. Name() is the whole
    // 32-byte field, NUL bytes included.
    uint32_t ExtraValue1() const { return extraValue1; }
    uint32_t ExtraValue2() const { return extraValue2; }
    const std::string& Name() const { return name; }
    const Digest& FileMd5() const { return fileMd5; }
    const std::string& ErrorMessage() const { return errorMessage; }

private:
    uint32_t extraValue1;
    uint32_t extraValue2;
    uint32_t fileSize;
    std::string name;
    Digest fileMd5;
    std::string errorMessage;
};

// The package reader's entry for one inner file.
class InnerFile {
public:
    InnerFile();

    [[nodiscard]] bool ParseHeader(const uint8_t* buffer, uint32_t length);
    [[nodiscard]] bool ValidateMD5Hash(const uint8_t* digest, uint32_t count) const;
    uint32_t FileSize() const;

    const InnerFileInformation& Information() const { return information; }

private:
    InnerFileInformation information;
    // Kept with every entry, always empty: nothing on the router sets or
    // reads it.
    [[maybe_unused]] std::string extraText;
};

}  // namespace vexo::upgradeFile
