// Signing keys and package signatures, on a release workstation. The router
// only checks signatures (upgradeFile/PackageSignature.h); nothing here is
// ever linked into its programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "package-keys/PackageKeyFile.h"
#include "upgradeFile/PackageSignature.h"
#include "upgrader/utils/OpenSsl.h"

namespace vexo::upgradePack {

struct OpenInput;
class ProgressLine;
using upgradeFile::signature::PublicKey;

// Makes a new Ed25519 key pair: the private key as PEM (PKCS#8) at
// privatePath, created 0600, and the public key as PEM at publicPath.
// Neither file may exist yet: a key is never overwritten.
[[nodiscard]] bool GenerateKeyPair(const std::string& privatePath, const std::string& publicPath,
                                   std::string& errorMessage);

// Every Ed25519 public key of a PEM file, in file order (at least one),
// read as the router build reads its key file.
using packageKeys::ReadPublicKeys;

// What a signature says besides the key that makes it: the trailer's format
// and, in format 2, the package's security counter. Format 2 by default: only
// it binds the counter and the trailer's every field to the package.
struct TrailerChoice {
    uint16_t format = upgradeFile::signature::kFormat2;
    uint64_t securityCounter = 0;  // 0 in format 1
};

// An Ed25519 private key read from a PEM file that only its owner can read.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    [[nodiscard]] bool Read(const std::string& path, std::string& errorMessage);
    const upgradeFile::signature::KeyId& Id() const { return keyId_; }
    // The trailer of choice that signs a package of meaningfulLength bytes
    // whose SHA-256 is digest.
    [[nodiscard]] bool Trailer(const TrailerChoice& choice, uint64_t meaningfulLength,
                               const upgradeFile::signature::Sha256Digest& digest,
                               std::vector<uint8_t>& trailer, std::string& errorMessage) const;

private:
    upgrader::utils::openssl::Key key_;
    upgradeFile::signature::KeyId keyId_{};
};

// Signs the package being written on fd, whose chain ends at
// meaningfulLength: the trailer of choice is written there and ends the file.
[[nodiscard]] bool AppendSignature(int fd, uint64_t meaningfulLength, const SigningKey& key,
                                   const TrailerChoice& choice, std::string& errorMessage);

// Signs the package at path, open as package, adding the trailer of choice
// or replacing the one that ends it, of either format. The signed package is written beside it
// and renamed into place, so the file at path is a whole package, signed or
// not, at every moment. Refused when the package is not valid or other bytes
// follow its chain. replacedKey is the id of the key whose trailer was
// replaced, in hex, or empty when the package was not signed. progress, when
// given, shows how far the reading and the writing have come.
[[nodiscard]] bool SignPackage(const OpenInput& package, const std::string& path,
                               const SigningKey& key, const TrailerChoice& choice,
                               std::string& replacedKey, std::string& errorMessage,
                               ProgressLine* progress = nullptr);

}  // namespace vexo::upgradePack
