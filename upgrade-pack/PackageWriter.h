// Writes upgrade packages for the router, on a release workstation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade-pack/PackageSigner.h"

namespace vexo::upgradePack {

// The package header's fields that a builder chooses; fileSize and the digest
// are computed. Each text must fit its field (32, 16, 8, 8 and 8 bytes).
struct HeaderFields {
    uint16_t version = 0;
    std::string upgradeName;
    std::string releaseName;
    std::string fileDate;
    uint32_t upgradeId = 0;
    std::string extraText1;
    std::string extraText2;
    uint32_t extraValue = 0;
};

// One inner file: its name (at most 32 bytes) and the file holding its content.
struct InnerFileSource {
    std::string name;
    std::string path;
    uint32_t extraValue1 = 0;
    uint32_t extraValue2 = 0;
};

// Writes a package with the inner files in the order given, refusing any
// layout a reader would refuse, and signed with signingKey in the trailer of
// choice unless the key is null.
// The package is assembled in an unnamed file of `output`'s directory and
// named `output` only when complete, so a failure or an interruption leaves
// no partial package and an existing `output` untouched. On false,
// errorMessage tells why. progress, when given, shows how far the copy of the
// inner files has come.
[[nodiscard]] bool WritePackage(const std::string& output, const HeaderFields& fields,
                                const std::vector<InnerFileSource>& files,
                                std::string& errorMessage, const SigningKey* signingKey = nullptr,
                                const TrailerChoice& choice = {}, ProgressLine* progress = nullptr);

}  // namespace vexo::upgradePack
