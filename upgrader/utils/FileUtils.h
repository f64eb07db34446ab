// Small file helpers that the rest of the upgrader builds on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <istream>
#include <string>

namespace vexo::upgrader::utils {

// Reads one line closed by LF, CR, CR LF or LF CR (the terminator is not
// kept), after skipping NULs at its start. False, with the line emptied, when
// the stream ends before a terminator.
bool read_line(std::istream& in, std::string& line);

// Like read_line, but also delivers a last line that has no terminator.
// False, with the line empty, once nothing is left to read.
bool read_line_until_eof(std::istream& in, std::string& line);

// Writes size bytes to path (created 0700, or truncated) in 1024-byte chunks.
// True when all were written; failures go to syslog. A symbolic link at the
// path is not followed.
[[nodiscard]] bool WriteBufferToFile(const std::string& path, const void* data, uint32_t size);

// WriteBufferToFile into a file of our own at a fixed name in world-writable
// /tmp, created with mode in place of whatever stood there: a name that
// cannot be taken is reported as the open failure, never written through.
[[nodiscard]] bool WriteBufferToFreshFile(const std::string& path, const void* data, uint32_t size,
                                          mode_t mode);

// Free bytes for unprivileged users on the filesystem holding path, after a
// sync; computed in 32 bits, so it wraps above 4 GiB - 1. freeBytes is left
// unchanged on false.
[[nodiscard]] bool MountFreeSpace(const std::string& path, uint32_t& freeBytes);

[[nodiscard]] bool SetPermissions(const std::string& path, mode_t mode);

// The following follow symbolic links; a dangling link counts as missing.
time_t FileModificationTime(const std::string& path);  // 0 when it cannot be examined
[[nodiscard]] bool FileSize(const std::string& path, uint32_t& size);  // regular files only
bool FileExists(const std::string& path);                              // a regular file
bool DirectoryExists(const std::string& path);

}  // namespace vexo::upgrader::utils
