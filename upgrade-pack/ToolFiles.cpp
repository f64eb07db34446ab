#include "upgrade-pack/ToolFiles.h"

#include "upgrader/utils/FileInput.h"

namespace vexo::upgradePack {

std::string OpenInput::HeldName() const { return "/proc/self/fd/" + std::to_string(file.Get()); }

bool OpenInputFile(const std::string& path, OpenInput& input, std::string& errorMessage) {
    return upgrader::utils::OpenRegularFile(path, input.file, input.st, errorMessage);
}

}  // namespace vexo::upgradePack
