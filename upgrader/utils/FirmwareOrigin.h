// Whether the router runs a firmware from which the upgrade may start, and
// the four-part version numbers that the decision reads.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::upgrader::utils {

// Reads "[vV]N.N.N.N" from the start of text; whatever follows the fourth
// number is ignored. True when four parts were read; parts read before a
// failure stay written. A number beyond the range of int32_t fails the parse.
[[nodiscard]] bool Parse4PartVersion(const std::string& text, int32_t (&parts)[4]);

// True when both texts parse; inBranch then tells whether version has the
// major and minor number of base and is not older than it. inBranch is left
// unchanged on false.
[[nodiscard]] bool IsUpgradeInMajorBranch(const std::string& version, const std::string& base,
                                          bool& inBranch);

}  // namespace vexo::upgrader::utils

namespace vexo::upgrader::utils::sha1 {

// Always true; isOrigin tells whether /usr/bin/zadu is one of the known
// 1.8.8.9 origin builds.
[[nodiscard]] bool ValidateZADUV1889Version(bool& isOrigin);

// Always true; isOrigin tells whether a line of /etc/vexo_version before its
// first empty line names a 1.9 version not older than 1.9.5.0, or else
// whether /usr/bin/zadu is one of the known 1.9 origin builds. Progress goes
// to standard output.
[[nodiscard]] bool ValidateZADUV19xxVersion(bool& isOrigin);

}  // namespace vexo::upgrader::utils::sha1
