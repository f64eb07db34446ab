// Copies one inner file out of a package, on a release workstation.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::upgradeFile {
class UpgradeFile;
}

namespace vexo::upgradePack {

struct OpenInput;

// Copies the content of inner file index of the package that reader parsed
// from packagePath, read through package (the file the parse read), to
// destination. The copy is assembled in an unnamed file beside destination,
// checked against the inner file's digest and only then linked into place,
// so that a failure or an interruption, even SIGKILL, leaves what was at
// destination as it was. A new file is 0755 under the umask; a file
// replaced keeps its mode. On false, errorMessage names the file and why.
[[nodiscard]] bool ExtractInnerFile(const upgradeFile::UpgradeFile& reader,
                                    const OpenInput& package, const std::string& packagePath,
                                    uint32_t index, const std::string& destination,
                                    std::string& errorMessage);

}  // namespace vexo::upgradePack
