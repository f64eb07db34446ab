// Writing files that must appear whole or not at all: every byte written
// out, and a file replaced so that a power cut at any moment leaves the old
// one or the new one, whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace vexo::upgrader::utils {

// Writes all count bytes at offset, or at the file position when offset is
// negative; retries short and interrupted writes. errno tells why on false.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t count, off_t offset = -1);

// Copies count bytes from the file position of from to that of to, in
// 32 KiB blocks; false, with errno set, when fewer arrive or a write fails.
[[nodiscard]] bool CopyBytes(int from, int to, off_t count);

// Replaces the file at path by a complete new one: fill writes the content
// to a file beside it (the fixed temporary name .<name>.new in the same
// directory, taken exclusively, with mode under the umask), which is then
// fsynced, renamed over path, and the directory fsynced. The temporary is
// named, not unnamed: O_TMPFILE needs Linux 3.11, and the router's firmware
// has run 2.6.35 kernels. On
// false errno tells why, the temporary is gone and path is as it was (or,
// when only the last fsync of the directory failed, the new file).
[[nodiscard]] bool ReplaceDurably(const std::string& path, mode_t mode,
                                  const std::function<bool(int fd)>& fill);

}  // namespace vexo::upgrader::utils
