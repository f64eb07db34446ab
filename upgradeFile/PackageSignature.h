// The signature trailer of an upgrade package and its check.
//
// A signed package carries, directly at its meaningful length (where the
// reader ends the chain) and ending at the end of the file, a trailer of
// kTrailerSize bytes; every number big-endian:
//
//   offset  width  field
//        0      8  magic, the text "VXPKGSIG"
//        8      2  format version, 1
//       10      2  algorithm, 1: Ed25519
//       12      8  key id: the first 8 bytes of the SHA-256 of the signing
//                  key's 32-byte raw public key
//       20     64  Ed25519 signature of the signed message
//
// The signed message (SignedMessage) is the domain text
// "vexo upgrade package signature 1" with its NUL, the meaningful length as
// 8 bytes and the SHA-256 of the package's bytes 0 to the meaningful length.
// Readers that know nothing of signatures never read past the chain, so a
// signed package is the same valid package to them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrader/utils/ByteText.h"

namespace vexo::upgradeFile::signature {

using Sha256Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;  // Ed25519, raw
using KeyId = std::array<uint8_t, 8>;
using Signature = std::array<uint8_t, 64>;

constexpr std::array<uint8_t, 8> kMagic = {'V', 'X', 'P', 'K', 'G', 'S', 'I', 'G'};
constexpr uint16_t kFormatVersion = 1;
constexpr uint16_t kAlgorithmEd25519 = 1;
constexpr uint32_t kVersionOffset = 8;
constexpr uint32_t kAlgorithmOffset = 10;
constexpr uint32_t kKeyIdOffset = 12;
constexpr uint32_t kSignatureOffset = 20;
constexpr uint32_t kTrailerSize = 84;

constexpr char kDomain[] = "vexo upgrade package signature 1";
constexpr size_t kMessageSize = sizeof(kDomain) + 8 + 32;
using Message = std::array<uint8_t, kMessageSize>;

// What the package reader took for the check: the meaningful length, the
// SHA-256 of the bytes before it, and at most kTrailerSize + 1 bytes that
// follow it. All empty unless a parse with signature data succeeded.
struct SignatureData {
    uint64_t meaningfulLength = 0;
    Sha256Digest packageDigest{};
    std::vector<uint8_t> tail;
};

// The trailer's fields, unpacked. Nothing in them is trusted: the key id
// only picks which configured keys are tried.
struct Trailer {
    KeyId keyId{};
    Signature signature{};
};

// True when bytes are exactly one trailer of this format (length, magic,
// version and algorithm); trailer is then filled. Anything else at the end
// of a package means it is not signed.
[[nodiscard]] bool ParseTrailer(const std::vector<uint8_t>& bytes, Trailer& trailer);

// The trailer's bytes for a signature made with the key of keyId.
std::array<uint8_t, kTrailerSize> TrailerBytes(const KeyId& keyId, const Signature& signature);

Message SignedMessage(uint64_t meaningfulLength, const Sha256Digest& digest);

KeyId KeyIdOf(const PublicKey& key);
using upgrader::utils::Hex;

enum class Verdict {
    Verified,           // signed by one of the keys
    NotSigned,          // no trailer of this format ends the file
    UnknownKey,         // signed with a key that is not among the keys
    SignatureMismatch,  // a key has the trailer's id, but the signature fails
};

// The signature state of a package from what the reader took of it
// (UpgradeFile::TakeSignatureData, then a successful parse). keyId is set
// whenever a trailer was found. Only a signature that verifies with one of
// keys, the one whose id the trailer names, gives Verified.
Verdict CheckSignature(const SignatureData& data, const std::vector<PublicKey>& keys, KeyId& keyId);

// "not signed", "unknown key <id>", "signature does not match": the reason a
// router refuses a package, or "signed by key <id>".
std::string Describe(Verdict verdict, const KeyId& keyId);

}  // namespace vexo::upgradeFile::signature
