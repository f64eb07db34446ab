#include "upgradeFile/UpgradeFileInformation.h"

#include <algorithm>
#include <sstream>

#include <openssl/md5.h>

#include "upgradeFile/PackageLayout.h"
#include "upgrader/utils/ByteText.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgradeFile {

namespace {

constexpr const char* kBufferTooSmall = "Buffer is smaller than header size";
constexpr const char* kIdentityFailed = "Header identity failed";
constexpr const char* kMd5Failed = "Header MD5 check failed";

// A text field ends at its first NUL, or fills its whole width.
std::string TextField(const uint8_t* header, layout::Field field) {
    const char* start = reinterpret_cast<const char*>(header + field.offset);
    const char* end = std::find(start, start + field.width, '\0');
    return std::string(start, end);
}

// The package's texts are logged as text: a line feed or other control byte
// in them is shown escaped, so that no header can write a log line of its own.
void Log(const std::string& label, const std::string& value) {
    std::ostringstream line;
    line << label << upgrader::utils::LogText(value);
    // The description is a record only; a lost line does not stop the parse.
    (void)upgrader::utils::LogToUpgradeLog(line.str());
}

void Log(const std::string& label, uint32_t value) {
    std::ostringstream line;
    line << label << value;
    (void)upgrader::utils::LogToUpgradeLog(line.str());
}

}  // namespace

UpgradeFileInformation::UpgradeFileInformation()
    : headerValid(false), version(0), upgradeId(0), extraValue(0), fileSize(0), headerMd5{} {}

bool UpgradeFileInformation::ParseHeader(const uint8_t* buffer, uint32_t length) {
    if (length < layout::kHeaderSize) {
        errorMessage = kBufferTooSmall;
        return false;
    }
    for (size_t i = 0; i < layout::kPackageIdentity.size(); ++i) {
        if (buffer[i] != layout::kPackageIdentity[i]) {
            errorMessage = kIdentityFailed;
            return false;
        }
    }

    version = layout::GetBigEndian16(buffer + layout::kVersion.offset);
    upgradeName = TextField(buffer, layout::kUpgradeName);
    releaseName = TextField(buffer, layout::kReleaseName);
    fileDate = TextField(buffer, layout::kFileDate);
    upgradeId = layout::GetBigEndian32(buffer + layout::kUpgradeId.offset);

    // Logged before the digest test, so that a damaged package still leaves
    // its description behind.
    Log("Version ", version);
    Log("Upgrade Name: ", upgradeName);
    Log("Release Name: ", releaseName);
    Log("File Date: ", fileDate);
    Log("Upgrade ID: ", upgradeId);

    extraText1 = TextField(buffer, layout::kExtraText1);
    extraText2 = TextField(buffer, layout::kExtraText2);
    extraValue = layout::GetBigEndian32(buffer + layout::kExtraValue.offset);
    fileSize = layout::GetBigEndian32(buffer + layout::kFileSize.offset);
    std::copy_n(buffer + layout::kHeaderMd5.offset, headerMd5.size(), headerMd5.begin());

    Digest computed{};
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, buffer, layout::kDigestedHeaderBytes);
    MD5_Final(computed.data(), &context);
    if (computed != headerMd5) {
        errorMessage = kMd5Failed;
        return false;
    }

    headerValid = true;
    return true;
}

uint32_t UpgradeFileInformation::FileSize() const { return fileSize; }

uint32_t UpgradeFileInformation::HeaderSize() const { return layout::kHeaderSize; }

}  // namespace vexo::upgradeFile
