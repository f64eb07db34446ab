// SHA-1 digests of files and memory, as the 40-character digest text.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::upgrader::utils::sha1 {

// Digest text: two lowercase hexadecimal digits per digest byte, in digest
// order. Digests are compared as exact text, so expected digests must be
// lowercase.

// Reads the file in 1024-byte blocks and replaces digest with its digest
// text. False when the file cannot be opened or a read fails (one upgrade
// log line either way); digest is then left unchanged.
[[nodiscard]] bool GenerateSHA1HashFromFile(const std::string& path, std::string& digest);

// Replaces digest with the digest text of the first size bytes at data.
// Always true.
bool GenerateSHA1HashFromBuffer(const void* data, uint32_t size, std::string& digest);

// True when the file's digest text equals expected exactly. With verbose, a
// file that cannot be hashed or a mismatch is explained in the upgrade log.
[[nodiscard]] bool VerifyFileHash(const std::string& path, const std::string& expected,
                                  bool verbose);

}  // namespace vexo::upgrader::utils::sha1
