// NOR and NAND flash partitions through the router's MTD tools, and checks of
// MTD entries in sysfs.
//
// The partition operations run the tools through the shell and report each
// run to syslog and the upgrade log. A run succeeded when the exit-code bits
// of its status are zero: a shell that cannot start fails, one killed by a
// signal passes. Device and file names reach the tools as single words,
// whatever characters they hold.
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

namespace sha1 {

// True when length bytes of the partition at offset have the SHA-1 digest
// expectedDigest (40 lowercase hex characters). The partition is read into
// a temporary file in /tmp, which is removed before they return.
[[nodiscard]] bool ValidateNORPart(const std::string& device, uint32_t offset, uint32_t length,
                                   const std::string& expectedDigest);
[[nodiscard]] bool ValidateNANDPart(const std::string& device, uint32_t offset, uint32_t length,
                                    const std::string& expectedDigest);

}  // namespace sha1

}  // namespace vexo::upgrader::utils
