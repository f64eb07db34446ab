// The files the package tool is given: inputs opened so that nothing can hold
// the tool, outputs placed only where nothing given is destroyed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "upgrader/utils/Handles.h"

namespace vexo::upgradePack {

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

}  // namespace vexo::upgradePack
