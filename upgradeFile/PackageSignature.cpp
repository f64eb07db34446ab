/*
 * Turns the bytes that follow a package's chain into a verdict on its signature. CheckSignature
 * unpacks them with ParseTrailer, rebuilds the signed bytes with SignedMessage from the trailer
 * and the caller's length and digest, and tries the keys whose KeyIdOf equals the trailer's id.
 * TrailerBytes is the inverse of ParseTrailer and also supplies the trailer fields in format 2's
 * signed message, so a change to its layout changes what signatures cover. Nothing is kept between
 * calls.
 */
#include "upgradeFile/PackageSignature.h"

#include <algorithm>

#include <openssl/evp.h>

#include "upgradeFile/PackageLayout.h"
#include "upgrader/utils/OpenSsl.h"

namespace vexo::upgradeFile::signature {

namespace {

namespace openssl = upgrader::utils::openssl;

uint64_t GetBigEndian64(const uint8_t* bytes) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(layout::GetBigEndian32(bytes)) << 32) |
           layout::GetBigEndian32(bytes + 4);
}

void PutBigEndian64(uint8_t* bytes, uint64_t value) {
    layout::PutBigEndian32(bytes, static_cast<uint32_t>(value >> 32));
    layout::PutBigEndian32(bytes + 4, static_cast<uint32_t>(value));
}

bool SignatureVerifies(const PublicKey& key, const Signature& signature,
                       const std::vector<uint8_t>& message) {
    // Either handle may be null when OpenSSL fails; the checks below turn that into false.
    // EVP_DigestVerify can also return a negative value on errors, so only a result of exactly 1
    // counts as verified.
    const openssl::Key pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const openssl::DigestContext context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: no digest is named.
    return pkey && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace

bool ParseTrailer(const std::vector<uint8_t>& bytes, Trailer& trailer) {
    // The format version says how long the trailer is; any other length,
    // version or algorithm is not a trailer.
    if (bytes.size() != kFormat1Size && bytes.size() != kFormat2Size) {
        return false;
    }
    // Both accepted lengths reach past the version and algorithm fields, so these fixed offsets
    // are in bounds.
    const uint16_t format = layout::GetBigEndian16(&bytes[kVersionOffset]);
    // An unknown version gives 0, which no accepted length equals. The size must also fit its own
    // version: 92 bytes that claim version 1 give 84 here and are refused.
    const uint32_t size = format == kFormat1 ? kFormat1Size : format == kFormat2 ? kFormat2Size : 0;
    if (bytes.size() != size || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) ||
        layout::GetBigEndian16(&bytes[kAlgorithmOffset]) != kAlgorithmEd25519) {
        return false;
    }
    // Written only after every test has passed, so a false result leaves the caller's trailer as
    // it was.
    trailer.format = format;
    std::copy_n(&bytes[kKeyIdOffset], trailer.keyId.size(), trailer.keyId.begin());
    // In format 1 the signature starts at offset 20, where format 2 has its counter, so the
    // counter is not read there.
    trailer.securityCounter = format == kFormat1 ? 0 : GetBigEndian64(&bytes[kCounterOffset]);
    const uint32_t signatureOffset =
        format == kFormat1 ? kFormat1SignatureOffset : kFormat2SignatureOffset;
    std::copy_n(&bytes[signatureOffset], trailer.signature.size(), trailer.signature.begin());
    return true;
}

std::vector<uint8_t> TrailerBytes(const Trailer& trailer) {
    const bool format1 = trailer.format == kFormat1;
    std::vector<uint8_t> bytes(format1 ? kFormat1Size : kFormat2Size);
    std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
    layout::PutBigEndian16(&bytes[kVersionOffset], trailer.format);
    layout::PutBigEndian16(&bytes[kAlgorithmOffset], kAlgorithmEd25519);
    std::copy(trailer.keyId.begin(), trailer.keyId.end(), &bytes[kKeyIdOffset]);
    if (!format1) {
        PutBigEndian64(&bytes[kCounterOffset], trailer.securityCounter);
    }
    std::copy(trailer.signature.begin(), trailer.signature.end(),
              &bytes[format1 ? kFormat1SignatureOffset : kFormat2SignatureOffset]);
    return bytes;
}

std::vector<uint8_t> SignedMessage(const Trailer& trailer, uint64_t meaningfulLength,
                                   const Sha256Digest& digest) {
    std::vector<uint8_t> message;
    if (trailer.format == kFormat1) {
        // std::end lies past the array's NUL, so the domain takes 33 bytes. A format 1 message is
        // then 33 + 8 + 32 = 73 bytes.
        message.assign(std::begin(kFormat1Domain), std::end(kFormat1Domain));
    } else {
        message.assign(std::begin(kFormat2Domain), std::end(kFormat2Domain));
        const std::vector<uint8_t> fields = TrailerBytes(trailer);
        // Stops before the signature, which cannot sign itself: 28 bytes of magic, version,
        // algorithm, key id and counter, for a message of 33 + 28 + 8 + 32 = 101 bytes.
        message.insert(message.end(), fields.begin(), fields.begin() + kFormat2SignatureOffset);
    }
    std::array<uint8_t, 8> length{};
    PutBigEndian64(length.data(), meaningfulLength);
    message.insert(message.end(), length.begin(), length.end());
    message.insert(message.end(), digest.begin(), digest.end());
    return message;
}

KeyId KeyIdOf(const PublicKey& key) {
    Sha256Digest digest{};
    unsigned int size = 0;
    KeyId id{};
    if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1) {
        std::copy_n(digest.begin(), id.size(), id.begin());
    }
    return id;
}

Verdict CheckSignature(const SignatureData& data, const std::vector<PublicKey>& keys,
                       Trailer& trailer) {
    if (!ParseTrailer(data.tail, trailer)) {
        return Verdict::NotSigned;
    }
    // The length and digest in the message are the router's own, never
    // anything the trailer says about them.
    const std::vector<uint8_t> message =
        SignedMessage(trailer, data.meaningfulLength, data.packageDigest);
    bool known = false;
    for (const PublicKey& key : keys) {
        if (KeyIdOf(key) != trailer.keyId) {
            continue;
        }
        // A failed signature does not end the loop, because an 8-byte id could be shared by two
        // keys. The flag only separates the two refusals below.
        known = true;
        if (SignatureVerifies(key, trailer.signature, message)) {
            return Verdict::Verified;
        }
    }
    return known ? Verdict::SignatureMismatch : Verdict::UnknownKey;
}

std::string Describe(Verdict verdict, const KeyId& keyId) {
    switch (verdict) {
        case Verdict::Verified:
            return "signed by key " + Hex(keyId);
        case Verdict::NotSigned:
            return "not signed";
        case Verdict::UnknownKey:
            return "unknown key " + Hex(keyId);
        case Verdict::SignatureMismatch:
            return "signature does not match";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new verdict is not handled.
    return "not signed";
}

std::string CounterBelow(uint64_t counter, uint64_t floor) {
    return "security counter " + std::to_string(counter) + " is below the router's " +
           std::to_string(floor);
}

}  // namespace vexo::upgradeFile::signature
