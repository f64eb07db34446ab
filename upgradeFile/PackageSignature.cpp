#include "upgradeFile/PackageSignature.h"

#include <algorithm>

#include <openssl/evp.h>

#include "upgradeFile/PackageLayout.h"
#include "upgrader/utils/OpenSsl.h"

namespace vexo::upgradeFile::signature {

namespace {

namespace openssl = upgrader::utils::openssl;

bool SignatureVerifies(const PublicKey& key, const Signature& signature, const Message& message) {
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
    if (bytes.size() != kTrailerSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) ||
        layout::GetBigEndian16(&bytes[kVersionOffset]) != kFormatVersion ||
        layout::GetBigEndian16(&bytes[kAlgorithmOffset]) != kAlgorithmEd25519) {
        return false;
    }
    std::copy_n(&bytes[kKeyIdOffset], trailer.keyId.size(), trailer.keyId.begin());
    std::copy_n(&bytes[kSignatureOffset], trailer.signature.size(), trailer.signature.begin());
    return true;
}

std::array<uint8_t, kTrailerSize> TrailerBytes(const KeyId& keyId, const Signature& signature) {
    std::array<uint8_t, kTrailerSize> bytes{};
    std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
    layout::PutBigEndian16(&bytes[kVersionOffset], kFormatVersion);
    layout::PutBigEndian16(&bytes[kAlgorithmOffset], kAlgorithmEd25519);
    std::copy(keyId.begin(), keyId.end(), &bytes[kKeyIdOffset]);
    std::copy(signature.begin(), signature.end(), &bytes[kSignatureOffset]);
    return bytes;
}

Message SignedMessage(uint64_t meaningfulLength, const Sha256Digest& digest) {
    Message message{};
    std::copy(std::begin(kDomain), std::end(kDomain), message.begin());
    uint8_t* length = &message[sizeof(kDomain)];
    layout::PutBigEndian32(length, static_cast<uint32_t>(meaningfulLength >> 32));
    layout::PutBigEndian32(length + 4, static_cast<uint32_t>(meaningfulLength));
    std::copy(digest.begin(), digest.end(), length + 8);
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
                       KeyId& keyId) {
    Trailer trailer;
    if (!ParseTrailer(data.tail, trailer)) {
        return Verdict::NotSigned;
    }
    keyId = trailer.keyId;
    // The message is the router's own: the length and digest it computed,
    // never anything the trailer says about them.
    const Message message = SignedMessage(data.meaningfulLength, data.packageDigest);
    bool known = false;
    for (const PublicKey& key : keys) {
        if (KeyIdOf(key) != trailer.keyId) {
            continue;
        }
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
    return "not signed";
}

}  // namespace vexo::upgradeFile::signature
