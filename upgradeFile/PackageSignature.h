// The signature trailer of an upgrade package and its check.
//
// A signed package carries, directly at its meaningful length (where the
// reader ends the chain) and ending at the end of the file, a trailer in one
// of two formats; every number big-endian:
//
//   offset  width  format 1 (84 bytes)    format 2 (92 bytes)
//        0      8  magic, the text "VXPKGSIG"
//        8      2  format version, 1      format version, 2
//       10      2  algorithm, 1: Ed25519
//       12      8  key id: the first 8 bytes of the SHA-256 of the signing
//                  key's 32-byte raw public key
//       20     64  Ed25519 signature      security counter (8 bytes)
//       28     64                         Ed25519 signature
//
// The signed message (SignedMessage) is the format's domain text with its
// NUL, in format 2 the trailer's bytes before the signature, then the
// meaningful length as 8 bytes and the SHA-256 of the package's bytes 0 to
// the meaningful length. So a format 2 signature covers every field of its
// trailer, and neither format's signature passes for the other's. A format 1
// trailer has security counter 0. Readers that know nothing of signatures
// never read past the chain, so a signed package is the same valid package
// to them.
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
constexpr uint16_t kFormat1 = 1;
constexpr uint16_t kFormat2 = 2;
constexpr uint16_t kAlgorithmEd25519 = 1;
constexpr uint32_t kVersionOffset = 8;
constexpr uint32_t kAlgorithmOffset = 10;
constexpr uint32_t kKeyIdOffset = 12;
constexpr uint32_t kFormat1SignatureOffset = 20;
constexpr uint32_t kFormat1Size = 84;
constexpr uint32_t kCounterOffset = 20;
constexpr uint32_t kFormat2SignatureOffset = 28;
constexpr uint32_t kFormat2Size = 92;
// The reader keeps at most one byte more after the chain than this.
constexpr uint32_t kMaxTrailerSize = kFormat2Size;

constexpr char kFormat1Domain[] = "vexo upgrade package signature 1";
constexpr char kFormat2Domain[] = "vexo upgrade package signature 2";

// What the package reader took for the check: the meaningful length, the
// SHA-256 of the bytes before it, and at most kMaxTrailerSize + 1 bytes that
// follow it. All empty unless a parse with signature data succeeded.
struct SignatureData {
    uint64_t meaningfulLength = 0;
    Sha256Digest packageDigest{};
    std::vector<uint8_t> tail;
};

// The trailer's fields, unpacked. Nothing in them is trusted before the
// signature verifies: the key id only picks which configured keys are tried.
struct Trailer {
    uint16_t format = kFormat2;
    KeyId keyId{};
    uint64_t securityCounter = 0;  // always 0 in format 1
    Signature signature{};
};

// True when bytes are exactly one trailer of either format (length, magic,
// version and algorithm); trailer is then filled. Anything else at the end
// of a package means it is not signed.
[[nodiscard]] bool ParseTrailer(const std::vector<uint8_t>& bytes, Trailer& trailer);

// The trailer's bytes, in its format; a format 1 trailer's counter must be 0.
std::vector<uint8_t> TrailerBytes(const Trailer& trailer);

// The message that the trailer's signature signs for a package of
// meaningfulLength bytes whose SHA-256 is digest; the trailer's own
// signature is not part of it.
std::vector<uint8_t> SignedMessage(const Trailer& trailer, uint64_t meaningfulLength,
                                   const Sha256Digest& digest);

KeyId KeyIdOf(const PublicKey& key);
using upgrader::utils::Hex;

enum class Verdict {
    Verified,           // signed by one of the keys
    NotSigned,          // no trailer of a known format ends the file
    UnknownKey,         // signed with a key that is not among the keys
    SignatureMismatch,  // a key has the trailer's id, but the signature fails
};

// The signature state of a package from what the reader took of it
// (UpgradeFile::TakeSignatureData, then a successful parse). trailer is set
// whenever a trailer was found; its security counter is the package's only
// when the result is Verified. Only a signature that verifies with one of
// keys, the one whose id the trailer names, gives Verified.
Verdict CheckSignature(const SignatureData& data, const std::vector<PublicKey>& keys,
                       Trailer& trailer);

// "not signed", "unknown key <id>", "signature does not match": the reason a
// router refuses a package, or "signed by key <id>".
std::string Describe(Verdict verdict, const KeyId& keyId);

// The reason a router that has installed a package of security counter
// floor refuses a verified package of a lower counter: "security counter 3
// is below the router's 5".
std::string CounterBelow(uint64_t counter, uint64_t floor);

}  // namespace vexo::upgradeFile::signature
