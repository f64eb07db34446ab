// Writing files that must appear whole or not at all: every byte written
// out, and a file assembled without a name and named only once complete.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

// Writes all count bytes at offset, or at the file position when offset is
// negative; retries short and interrupted writes. errno tells why on false.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t count, off_t offset = -1);

// Opens a new unnamed file (O_TMPFILE, read-write, mode under the umask) in
// the directory that path names a file of, and holds that directory in
// directory and the file's own name in name, for LinkIntoPlace. Not open,
// with errno set, when either cannot be opened.
FileDescriptor OpenUnnamedBeside(const std::string& path, mode_t mode, FileDescriptor& directory,
                                 std::string& name);

// Gives the completed unnamed file fd the name name in directory (a
// descriptor of it), replacing what has that name; errno tells why on false.
[[nodiscard]] bool LinkIntoPlace(int fd, int directory, const std::string& name);

}  // namespace vexo::upgrader::utils
