// Copies one inner file out of a package, on a release workstation.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::upgradePack {

struct OpenInput;
class ProgressLine;

// Verifies the package packagePath, open as package, and copies the content
// of its inner file index to destination, in one read of the package: the
// content is copied as the parse digests it, into an unnamed file beside
// destination, which is linked into place only once the whole package has
// passed, so that a failure or an interruption, even SIGKILL, leaves what
// was at destination as it was. A new file is 0755 under the umask; a file
// replaced keeps its mode. On false, errorMessage names the file and why.
// progress, when given, shows how far the read has come.
[[nodiscard]] bool ExtractInnerFile(const OpenInput& package, const std::string& packagePath,
                                    uint32_t index, const std::string& destination,
                                    std::string& errorMessage, ProgressLine* progress = nullptr);

}  // namespace vexo::upgradePack
