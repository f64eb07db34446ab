// The files the package tool is given: inputs opened so that nothing can hold
// the tool, outputs placed only where nothing given is destroyed, and
// assembled without a name, to be named only once complete.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrader/utils/Handles.h"

namespace vexo::upgradePack {

// The tool's message for a failed system call: "<what>: error: <the
// system's text for error>".
std::string SystemError(const std::string& what, int error);

// The block in which the tool reads, digests and writes packages and their
// contents. The router's reader copies through 1024 bytes at a time; the
// workstation need not.
constexpr size_t kCopyBufferSize = 64 * 1024;

// An input held open: a regular file, opened without blocking.
struct OpenInput {
    upgrader::utils::FileDescriptor file;
    struct stat st {};
    // A name that opens exactly this file, whatever happens to the name it
    // was given meanwhile: for the package reader, which opens by name.
    std::string HeldName() const;
};

// Opens path for reading as OpenRegularFile does (upgrader/utils/FileInput.h).
[[nodiscard]] bool OpenInputFile(const std::string& path, OpenInput& input,
                                 std::string& errorMessage);

// One of a command's inputs, for the check that no output is one of them.
struct NamedInput {
    std::string what;  // "the package", "the signing key", ...
    std::string path;
};

// Where the output named path is written: path itself when it is a new name
// or a regular file, or the regular file that a symbolic link there names
// (replaced, the link kept). Refused, with errorMessage naming path and why,
// before anything is written: anything else there (its kind named), a link
// to nothing, and a file that is one of inputs under any name (the same
// device and inode: hard links and symbolic links too).
[[nodiscard]] bool PlaceOutput(const std::string& path, const std::vector<NamedInput>& inputs,
                               std::string& target, std::string& errorMessage);

// Opens a new unnamed file (O_TMPFILE, read-write, mode under the umask) in
// the directory that path names a file of, and holds that directory in
// directory and the file's own name in name, for LinkIntoPlace. Not open,
// with errno set, when either cannot be opened. The workstation's
// filesystems offer unnamed files; the router's old kernels do not, which
// is why this is the tool's alone.
upgrader::utils::FileDescriptor OpenUnnamedBeside(const std::string& path, mode_t mode,
                                                  upgrader::utils::FileDescriptor& directory,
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

}  // namespace vexo::upgradePack
