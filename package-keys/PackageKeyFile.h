// The file of the Ed25519 public keys that sign upgrade packages, as the
// router build and the package tool both read it: PEM blocks of "PUBLIC
// KEY", with blank lines and "#" comment lines around them. It is read on
// the build machine and the release workstation; the router never reads a
// key file, it has its keys compiled in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::packageKeys {

using PublicKey = std::array<uint8_t, 32>;  // Ed25519, raw

// Appends every key of the file at path to keys, in file order. False, with
// errorMessage naming the file, the line and the fault, when the file is
// missing or not a regular file, holds no key, a private key, a key that is
// not Ed25519, a weak key, the same key twice, a damaged PEM block or other
// text anywhere; keys is then unchanged.
[[nodiscard]] bool ReadPublicKeys(const std::string& path, std::vector<PublicKey>& keys,
                                  std::string& errorMessage);

// True when key is the canonical encoding of a point of the curve's
// prime-order group. A small-order key (the all-zero key, the identity) lets
// a forged signature verify for any package, so it is refused; on false,
// fault says what the key is.
[[nodiscard]] bool IsStrongKey(const PublicKey& key, std::string& fault);

}  // namespace vexo::packageKeys
