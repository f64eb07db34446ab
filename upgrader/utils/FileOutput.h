// Writing files that must appear whole or not at all: every byte written
// out, a file assembled without a name and named only once complete, and a
// file replaced so that a power cut at any moment leaves the old one or the
// new one, whole.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "upgrader/utils/Handles.h"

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

// Opens a new unnamed file (O_TMPFILE, read-write, mode under the umask) in
// the directory that path names a file of, and holds that directory in
// directory and the file's own name in name, for LinkIntoPlace. Not open,
// with errno set, when either cannot be opened.
FileDescriptor OpenUnnamedBeside(const std::string& path, mode_t mode, FileDescriptor& directory,
                                 std::string& name);

// Gives the completed unnamed file fd the name name in directory (a
// descriptor of it), replacing what has that name, and makes the name last
// through a power cut (SyncFolder); errno tells why on false.
[[nodiscard]] bool LinkIntoPlace(int fd, int directory, const std::string& name);

// Flushes the entries of the folder that directory (a descriptor of it, an
// O_PATH one too) holds, so that a name just linked there lasts through a
// power cut. False with errno set.
[[nodiscard]] bool SyncFolder(int directory);

// Holds back the signals that end a program (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE) while it lives, so that only SIGKILL can come between
// steps that belong together.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace vexo::upgrader::utils
