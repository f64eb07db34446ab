/*
 * Computes SHA-1 digests with OpenSSL, feeding the input piece by piece into one context, and
 * checks files against an expected digest. Both generators keep the order of init, updates and
 * final, then turn the raw digest into text through DigestText. VerifyFileHash builds on the file
 * generator and compares the resulting text.
 */
#include "upgrader/utils/Sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <openssl/sha.h>

#include "upgrader/utils/ByteText.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/UpgradeLog.h"

namespace vexo::upgrader::utils::sha1 {

namespace {

constexpr uint32_t kBlockSize = 1024;

std::string DigestText(const unsigned char (&md)[SHA_DIGEST_LENGTH]) {
    return Hex(md, SHA_DIGEST_LENGTH);
}

void LogFileError(const char* what, const std::string& path, int error) {
    std::ostringstream message;
    message << what << " \"" << path << "\": Error " << error;
    LogToUpgradeLog(message.str());
}

}  // namespace

bool GenerateSHA1HashFromFile(const std::string& path, std::string& digest) {
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) {
        // errno is copied into the argument before the message is built, as building it could
        // change errno.
        LogFileError("Unable to open", path, errno);
        return false;
    }
    SHA_CTX context;
    SHA1_Init(&context);
    unsigned char block[kBlockSize];
    for (;;) {
        const ssize_t n = read(fd.Get(), block, sizeof(block));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // A digest over part of the file would identify nothing.
            LogFileError("Unable to read", path, errno);
            return false;
        }
        // Only the n bytes just read are hashed; a read may fill less than the block, and the rest
        // is stale or unset.
        SHA1_Update(&context, block, static_cast<size_t>(n));
    }
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1_Final(md, &context);
    digest = DigestText(md);
    return true;
}

bool GenerateSHA1HashFromBuffer(const void* data, uint32_t size, std::string& digest) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    SHA_CTX context;
    SHA1_Init(&context);
    for (uint32_t offset = 0; offset < size;) {
        // The last slice is cut to what remains: 2500 bytes go in as 1024, 1024 and 452. With size
        // 0 the loop is skipped, data is not read, and the digest is that of empty input.
        const uint32_t slice = std::min(kBlockSize, size - offset);
        SHA1_Update(&context, bytes + offset, slice);
        offset += slice;
    }
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1_Final(md, &context);
    digest = DigestText(md);
    return true;
}

bool VerifyFileHash(const std::string& path, const std::string& expected, bool verbose) {
    std::string local;
    if (!GenerateSHA1HashFromFile(path, local)) {
        if (verbose) {
            // Follows the line the generator has already logged, which appears even without
            // verbose.
            LogToUpgradeLog("Unable to generate hash for " + path);
        }
        return false;
    }
    if (expected == local) {
        return true;
    }
    if (verbose) {
        LogToUpgradeLog("Hash mismatch for " + path);
        LogToUpgradeLog("  Expected: " + expected);
        LogToUpgradeLog("  Local: " + local);
    }
    return false;
}

}  // namespace vexo::upgrader::utils::sha1
