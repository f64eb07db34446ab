// Checks that installed files came out right: permission bits, links, link
// targets and the compression attribute. With verbose true, a negative
// answer is explained in the upgrade log; the answer never depends on it.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::upgrader::utils {

// True when the path (links followed) can be examined and its nine
// read/write/execute bits equal expected; set-ID and sticky bits are ignored.
[[nodiscard]] bool VerifyPermissions(const std::string& path, uint32_t expected, bool verbose);

// True when the path itself is a symbolic link, dangling or not.
[[nodiscard]] bool LinkExists(const std::string& path, bool verbose);

// True when the path is a symbolic link whose whole target text equals
// expectedTarget exactly.
[[nodiscard]] bool VerifyLink(const std::string& path, const std::string& expectedTarget,
                              bool verbose);

// True when the path could be opened read-only and its attribute word read;
// compressed then tells whether the file carries FS_COMPR_FL. compressed is
// untouched on false. The open failure always goes to syslog and the upgrade
// log; a filesystem that keeps no attributes is reported in the log.
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

}  // namespace vexo::upgrader::utils
