#include "upgrader/utils/Shell.h"

#include <cstdlib>

namespace vexo::upgrader::utils {

int RunShellCommand(const std::string& command) { return std::system(command.c_str()); }

}  // namespace vexo::upgrader::utils
