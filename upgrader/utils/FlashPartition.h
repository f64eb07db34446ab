// NOR and NAND flash partitions through the router's MTD tools, and checks of
// MTD entries in sysfs.
//
// Every operation runs one tool through the shell and reports the run to
// syslog and the upgrade log. A tool succeeded when its exit code is zero;
// a tool that cannot be started counts as failed. Device and file names are
// handed to the tools as single words, whatever characters they hold.
// Temporary files have fixed names in /tmp, so only one operation of a kind
// may run at a time.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::upgrader::utils {

// NOR, through mtd_debug; offsets and lengths in bytes.
[[nodiscard]] bool ReadFromNORPart(const std::string& device, uint32_t offset,
                                   const std::string& filePath, uint32_t length);
[[nodiscard]] bool WriteFileToNORPart(const std::string& device, uint32_t offset,
                                      const std::string& filePath, uint32_t length);
// Goes through /tmp/norBuffer, which is removed before it returns.
[[nodiscard]] bool WriteBufferToNORPart(const std::string& device, uint32_t offset,
                                        const void* data, uint32_t length);
[[nodiscard]] bool EraseNORPart(const std::string& device, uint32_t offset, uint32_t length);

// NAND, through nanddump, nandwrite and flash_erase.
[[nodiscard]] bool ReadFromNANDPart(const std::string& device, uint32_t offset,
                                    const std::string& filePath, uint32_t length);
// nandwrite is given the whole file; length is not passed on.
[[nodiscard]] bool WriteFileToNANDPart(const std::string& device, uint32_t offset,
                                       const std::string& filePath, uint32_t length);
// Goes through /tmp/nandBuffer, which stays in place after a successful
// write and is removed after a failed one.
[[nodiscard]] bool WriteBufferToNANDPart(const std::string& device, uint32_t offset,
                                         const void* data, uint32_t length);
// count is a number of erase blocks, as flash_erase reads it.
[[nodiscard]] bool EraseNANDPart(const std::string& device, uint32_t offset, uint32_t count);

// Reads at most 128 bytes of a sysfs attribute; value holds them up to the
// first NUL and before the first line feed. value is untouched on false.
[[nodiscard]] bool ReadStringFromSysFSHandle(const std::string& path, std::string& value);

// True when /sys/class/mtd/<mtdName> has the expected name, a size equal to
// (exactSize) or at least expectedSize, and the expected type, tested in
// that order; the first mismatch is logged and ends the check.
[[nodiscard]] bool ValidateMTD(const std::string& mtdName, const std::string& expectedName,
                               uint32_t expectedSize, bool exactSize,
                               const std::string& expectedType);

}  // namespace vexo::upgrader::utils
