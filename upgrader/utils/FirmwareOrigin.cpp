#include "upgrader/utils/FirmwareOrigin.h"

#include <fstream>
#include <iostream>
#include <limits>

#include "upgrader/utils/FileUtils.h"
#include "upgrader/utils/OriginBuilds.h"
#include "upgrader/utils/Sha1.h"

namespace vexo::upgrader::utils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the run of digits at text[pos] into value; false when it does not fit.
bool ReadNumber(const std::string& text, size_t& pos, int32_t& value) {
    // The limit is tested after each digit, so number is at most 2147483647 before the next
    // multiplication and cannot overflow 64 bits. "2147483648" is refused at its last digit.
    int64_t number = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
        number = number * 10 + (text[pos] - '0');
        if (number > std::numeric_limits<int32_t>::max()) {
            return false;
        }
    }
    value = static_cast<int32_t>(number);
    return true;
}

}  // namespace

bool Parse4PartVersion(const std::string& text, int32_t (&parts)[4]) {
    size_t pos = 0;
    if (pos < text.size() && (text[pos] == 'v' || text[pos] == 'V')) {
        ++pos;
    }
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        // ReadNumber accepts an empty run of digits as 0, so the digit test before it is what
        // rejects "1..5.0".
        if (pos >= text.size() || !IsDigit(text[pos]) || !ReadNumber(text, pos, parts[part])) {
            return false;
        }
    }
    return true;
}

bool IsUpgradeInMajorBranch(const std::string& version, const std::string& base, bool& inBranch) {
    int32_t baseParts[4] = {};
    int32_t versionParts[4] = {};
    if (!Parse4PartVersion(base, baseParts) || !Parse4PartVersion(version, versionParts)) {
        return false;
    }
    inBranch = versionParts[0] == baseParts[0] && versionParts[1] == baseParts[1] &&
               (versionParts[2] > baseParts[2] ||
                (versionParts[2] == baseParts[2] && versionParts[3] >= baseParts[3]));
    return true;
}

}  // namespace vexo::upgrader::utils

namespace vexo::upgrader::utils::sha1 {

namespace {

constexpr const char* kZaduPath = "/usr/bin/zadu";
constexpr const char* kVersionFilePath = "/etc/vexo_version";
constexpr const char* kBranchBase = "1.9.5.0";

// N is deduced from the array, so lists of different lengths can be passed. The match is exact,
// including letter case.
template <size_t N>
bool IsKnownBuild(const std::string& digest, const char* const (&known)[N]) {
    for (const char* candidate : known) {
        if (digest == candidate) {
            return true;
        }
    }
    return false;
}

// The digest text of /usr/bin/zadu, empty when it cannot be read (the
// failure is logged and then only means that no known build matches).
std::string ZaduDigest() {
    std::string digest;
    (void)GenerateSHA1HashFromFile(kZaduPath, digest);
    return digest;
}

bool VersionFileNamesBranch() {
    if (!FileExists(kVersionFilePath)) {
        return false;
    }
    std::ifstream in(kVersionFilePath);
    if (!in) {
        return false;
    }
    std::cout << "Found version file" << std::endl;
    std::string line;
    while (read_line_until_eof(in, line) && !line.empty()) {
        std::cout << "Line: " << line << std::endl;
        bool inBranch = false;
        // A line that does not parse, or names another version, is passed over and the search goes
        // on.
        if (IsUpgradeInMajorBranch(line, kBranchBase, inBranch) && inBranch) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool ValidateZADUV1889Version(bool& isOrigin) {
    isOrigin = IsKnownBuild(ZaduDigest(), kOrigin1889Digests);
    return true;
}

bool ValidateZADUV19xxVersion(bool& isOrigin) {
    if (VersionFileNamesBranch()) {
        isOrigin = true;
        return true;
    }
    std::cout << "Checking Hash Files" << std::endl;
    isOrigin = IsKnownBuild(ZaduDigest(), kOrigin19xxDigests);
    return true;
}

}  // namespace vexo::upgrader::utils::sha1
