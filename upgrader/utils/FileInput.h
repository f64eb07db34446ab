// Reading a file that someone named: a package, a content file, a key file.
// Whatever stands at the name, the open never waits (a FIFO with no writer,
// a device) and only a regular file is read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "upgrader/utils/Handles.h"

namespace vexo::upgrader::utils {

// The kind of file that mode describes, for messages: "a regular file",
// "a directory", "a FIFO", "a socket", "a character device", "a block
// device", "a symbolic link".
const char* FileKind(mode_t mode);

// Opens path (links followed) read-only without blocking and keeps it open
// only when it is a regular file; st then holds its status. On false file is
// not open, errno is the failed call's (0 for a file that is not regular) and
// errorMessage says why, naming the file as name: "cannot read <name>: error:
// <the system's text>", or "<name> is a FIFO, not a regular file".
[[nodiscard]] bool OpenRegularFile(const std::string& path, const std::string& name,
                                   FileDescriptor& file, struct stat& st,
                                   std::string& errorMessage);
// Reads count bytes at offset, or at the file position when offset is
// negative, retrying short and interrupted reads; got holds how many
// arrived, fewer than count only at the end of the file. False, with errno
// set, on a read error (got then holds what arrived before it).
[[nodiscard]] bool ReadAt(int fd, void* data, size_t count, off_t offset, size_t& got);

// The same, naming the file by its path.
[[nodiscard]] bool OpenRegularFile(const std::string& path, FileDescriptor& file, struct stat& st,
                                   std::string& errorMessage);

}  // namespace vexo::upgrader::utils
