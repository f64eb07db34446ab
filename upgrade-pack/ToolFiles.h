// The files the package tool is given: inputs opened so that nothing can hold
// the tool, outputs placed only where nothing given is destroyed.
#pragma once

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

// Reads exactly count bytes of fd at offset; false at an early end (errno 0)
// or on a read error.
[[nodiscard]] bool ReadAt(int fd, uint8_t* bytes, size_t count, uint64_t offset);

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

}  // namespace vexo::upgradePack
