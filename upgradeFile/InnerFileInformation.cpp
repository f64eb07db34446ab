/*
 * Decodes the fixed-size header of one inner file and later checks a computed digest against the
 * one it stored. InnerFile passes its calls on to its InnerFileInformation. ParseHeader has to
 * succeed first: until then the size is 0 and the stored digest is all zeros.
 */
#include "upgradeFile/InnerFileInformation.h"

#include <algorithm>

#include "upgradeFile/PackageLayout.h"

namespace vexo::upgradeFile {

namespace {

constexpr const char* kBufferTooSmall = "Buffer is smaller than header size";
constexpr const char* kIdentityFailed = "Internal file header identity failed";

}  // namespace

InnerFileInformation::InnerFileInformation()
    : extraValue1(0), extraValue2(0), fileSize(0), fileMd5{} {}

bool InnerFileInformation::ParseHeader(const uint8_t* buffer, uint32_t length) {
    // Must come before the reads below, which go to fixed offsets without checking the length
    // again.
    if (length < layout::kHeaderSize) {
        errorMessage = kBufferTooSmall;
        return false;
    }
    // The identity is compared before any field is stored, so a refused header changes only
    // errorMessage and leaves earlier values in place.
    for (size_t i = 0; i < layout::kInnerIdentity.size(); ++i) {
        if (buffer[i] != layout::kInnerIdentity[i]) {
            errorMessage = kIdentityFailed;
            return false;
        }
    }
    extraValue1 = layout::GetBigEndian32(buffer + layout::kExtraValue1.offset);
    extraValue2 = layout::GetBigEndian32(buffer + layout::kExtraValue2.offset);
    fileSize = layout::GetBigEndian32(buffer + layout::kInnerFileSize.offset);
    // Unlike the package header's texts, the name keeps its whole field.
    name.assign(reinterpret_cast<const char*>(buffer + layout::kName.offset), layout::kName.width);
    std::copy_n(buffer + layout::kFileMd5.offset, fileMd5.size(), fileMd5.begin());
    return true;
}

bool InnerFileInformation::ValidateMD5Hash(const uint8_t* digest, uint32_t count) const {
    // A shorter digest is refused because std::equal would read past its end; of a longer one,
    // only the leading bytes are compared.
    if (count < fileMd5.size()) {
        return false;
    }
    return std::equal(fileMd5.begin(), fileMd5.end(), digest);
}

uint32_t InnerFileInformation::FileSize() const { return fileSize; }

InnerFile::InnerFile() = default;

bool InnerFile::ParseHeader(const uint8_t* buffer, uint32_t length) {
    return information.ParseHeader(buffer, length);
}

bool InnerFile::ValidateMD5Hash(const uint8_t* digest, uint32_t count) const {
    return information.ValidateMD5Hash(digest, count);
}

uint32_t InnerFile::FileSize() const { return information.FileSize(); }

}  // namespace vexo::upgradeFile
