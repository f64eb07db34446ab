// The one way libcrypto's objects are owned in the tree, and the reason text
// of its errors. Header-only, so that the build's key program on this
// machine owns them the same way.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vexo::upgrader::utils::openssl {

// Frees with the type's own libcrypto function; what BIO_free returns tells
// nothing a caller could act on.
template <auto kFree>
struct FreeWith {
    template <typename T>
    void operator()(T* object) const {
        (void)kFree(object);
    }
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, FreeWith<&EVP_MD_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, FreeWith<&EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, FreeWith<&EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<&BIO_free>>;
// What libcrypto allocated and hands over (PEM names, headers, data).
struct FreeAllocated {
    void operator()(void* memory) const { OPENSSL_free(memory); }
};
template <typename T>
using Allocated = std::unique_ptr<T, FreeAllocated>;

// The reason that libcrypto gave for the earliest error still queued ("bad
// base64 decode"), and the queue emptied, so that the next failure is told
// on its own.
inline std::string ErrorReason() {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) {
        return "no reason given";
    }
    const char* reason = ERR_reason_error_string(error);
    if (reason != nullptr) {
        return reason;
    }
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    return text;
}

}  // namespace vexo::upgrader::utils::openssl
