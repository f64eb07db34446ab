// Byte layout of an upgrade package: a 128-byte package header, then a chain
// of inner files, each a 128-byte inner header followed by its content.
// Every number is unsigned big-endian, assembled byte by byte.
#pragma once

#include <array>
#include <cstdint>

namespace vexo::upgradeFile::layout {

struct Field {
    uint32_t offset;
    uint32_t width;
};

constexpr uint32_t kHeaderSize = 128;
// Both digests cover the first 112 header bytes; the digest itself follows.
constexpr uint32_t kDigestedHeaderBytes = 112;
constexpr uint32_t kDigestSize = 16;

// Package header.
constexpr std::array<uint8_t, 6> kPackageIdentity = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr Field kVersion{6, 2};
constexpr Field kUpgradeName{8, 32};
constexpr Field kReleaseName{40, 16};
constexpr Field kFileDate{56, 8};
constexpr Field kUpgradeId{64, 4};
constexpr Field kExtraText1{68, 8};
constexpr Field kExtraText2{76, 8};
constexpr Field kExtraValue{84, 4};
constexpr Field kFileSize{88, 4};
constexpr Field kHeaderMd5{112, 16};

// Inner header.
constexpr std::array<uint8_t, 4> kInnerIdentity = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr Field kExtraValue1{4, 4};
constexpr Field kExtraValue2{8, 4};
constexpr Field kInnerFileSize{12, 4};
constexpr Field kName{16, 32};
constexpr Field kFileMd5{112, 16};

constexpr uint16_t GetBigEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

constexpr uint32_t GetBigEndian32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

constexpr void PutBigEndian16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

constexpr void PutBigEndian32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace vexo::upgradeFile::layout
