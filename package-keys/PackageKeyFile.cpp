#include "package-keys/PackageKeyFile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "upgrader/utils/ByteText.h"
#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/Handles.h"
#include "upgrader/utils/OpenSsl.h"

namespace vexo::packageKeys {

namespace {

namespace openssl = upgrader::utils::openssl;
using upgrader::utils::LogText;

// A key file lists a few keys; anything this large is not one.
constexpr size_t kMaxFileSize = 1 << 20;
// Ends in a space and names no type, so blocks of other types are found too and can be refused by
// name.
constexpr char kBeginLine[] = "-----BEGIN ";
constexpr char kPublicKeyName[] = "PUBLIC KEY";
constexpr char kPrivateKeySuffix[] = "PRIVATE KEY";

constexpr const char* kNoSuchFile =
    ": no such file; name a PEM file of the Ed25519 public keys that sign upgrade packages";
constexpr const char* kNoKey = ": holds no public key";
constexpr const char* kPrivateKey =
    ": a private key; this file holds the public keys only (the private key stays offline with "
    "the release engineer)";
constexpr const char* kNotEd25519 =
    ": not an Ed25519 public key; packages are signed with Ed25519 keys (upgrade-pack keygen)";
// This text and the next have no leading ": " because IsStrongKey returns them bare; DecodeBlock
// puts it in front.
constexpr const char* kNotCanonical =
    "a weak key: not the canonical encoding of an Ed25519 public key (y is not below 2^255 - 19, "
    "or x = 0 carries a sign), which readers may take for another key; keygen never makes one";
constexpr const char* kNotInPrimeOrderGroup =
    "a weak key: of small order or outside the curve's prime-order group, so that a forged "
    "signature verifies under it for any package";

// The whole file, opened so that a FIFO or a device cannot hold the reader,
// and read only if it is a regular file.
bool ReadWhole(const std::string& path, std::string& text, std::string& errorMessage) {
    const std::string where = LogText(path);
    upgrader::utils::FileDescriptor fd;
    struct stat st {};
    if (!upgrader::utils::OpenRegularFile(path, where, fd, st, errorMessage)) {
        if (errno == ENOENT) {
            errorMessage = where + kNoSuchFile;
        }
        return false;
    }
    int error = 0;
    std::string problem;
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        problem = where + ": over 1 MiB, too large for a file of keys";
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        if (!vexo::upgrader::utils::ReadAt(fd.Get(), text.data(), text.size(), -1, done)) {
            error = errno;
        }
        if (done < text.size()) {
            problem = where + ": cannot read it: " +
                      (error != 0 ? std::strerror(error) : "it shrank while being read");
        }
    }
    if (!problem.empty()) {
        errorMessage = problem;
        return false;
    }
    return true;
}

// Line numbers count from 1, at the line that holds byte `at`.
size_t LineAt(const std::string& text, size_t at) {
    // With "# a\n\n-----BEGIN ..." and at = 5, two line feeds come before it, so the result is 3.
    return 1 + static_cast<size_t>(
                   std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// The start of the first line at or after `from` that begins a PEM block,
// or the end of the text.
size_t FindBeginLine(const std::string& text, size_t from) {
    for (size_t at = from; at < text.size();) {
        if (StartsWith(text, at, kBeginLine)) {
            return at;
        }
        // Moves on by whole lines, so a BEGIN inside a comment line does not count as the start of
        // a block.
        const size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return text.size();
}

// Between the blocks only blank lines and comments: a block that the PEM
// reader would skip as text (a cut BEGIN line, say) must not vanish silently.
bool OnlyCommentsBetween(const std::string& text, size_t from, size_t to, const std::string& where,
                         std::string& errorMessage) {
    for (size_t at = from; at < to;) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos || end > to ? to : end;
        std::string line = text.substr(at, end - at);
        // Trimming "\r" lets files with CRLF line ends pass. For an all-blank line
        // find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line is erased.
        // Leading blanks stay: a "#" must be in the first column.
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (!line.empty() && line[0] != '#') {
            errorMessage =
                where + ":" + std::to_string(LineAt(text, at)) +
                ": expected \"-----BEGIN PUBLIC KEY-----\", a blank line or a # comment, "
                "found \"" +
                LogText(line) + "\"";
            return false;
        }
        at = end + 1;
    }
    return true;
}

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// One PEM block's contents as a raw Ed25519 public key; on false, fault
// (without the file and line) tells why.
bool DecodeBlock(const std::string& name, const std::string& header, const unsigned char* data,
                 long length, PublicKey& key, std::string& fault) {
    // Tested by suffix and before the exact name, so "ENCRYPTED PRIVATE KEY" and "EC PRIVATE KEY"
    // also get the message about private keys.
    if (EndsWith(name, kPrivateKeySuffix)) {
        fault = kPrivateKey;
        return false;
    }
    if (name != kPublicKeyName) {
        fault = ": a \"" + LogText(name) +
                "\" block where a public key (\"-----BEGIN PUBLIC KEY-----\") was expected";
        return false;
    }
    if (!header.empty()) {
        fault = ": the key's block carries PEM headers (" + LogText(header) +
                "); a public key has none";
        return false;
    }
    // d2i_PUBKEY moves this copy past what it parsed; comparing it with the end of the data then
    // shows any trailing bytes.
    const unsigned char* next = data;
    const openssl::Key decoded(d2i_PUBKEY(nullptr, &next, length));
    if (!decoded) {
        fault = ": not a public key (OpenSSL: " + openssl::ErrorReason() + ")";
        return false;
    }
    if (next != data + length) {
        fault = ": bytes follow the key inside its block";
        return false;
    }
    // Holds the buffer's capacity on the way in and the key's length on the way out. Length alone
    // would not do: an X25519 key is 32 bytes too, hence the type test first.
    size_t size = key.size();
    if (EVP_PKEY_id(decoded.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(decoded.get(), key.data(), &size) != 1 || size != key.size()) {
        ERR_clear_error();
        fault = kNotEd25519;
        return false;
    }
    std::string weakness;
    if (!IsStrongKey(key, weakness)) {
        fault = ": " + weakness;
        return false;
    }
    return true;
}

}  // namespace

bool IsStrongKey(const PublicKey& key, std::string& fault) {
    // The encoding is y, little-endian in 255 bits, and x's sign in the top
    // bit. Canonical: y below p = 2^255 - 19, and no sign on x = 0 (y = 1
    // or y = p - 1).
    const bool topBytesFull =
        std::all_of(key.begin() + 1, key.begin() + 31, [](uint8_t b) { return b == 0xFF; }) &&
        (key[31] & 0x7F) == 0x7F;
    // True when y fits in the lowest byte, so that key[0] is then y itself.
    const bool zeroBelow =
        std::all_of(key.begin() + 1, key.begin() + 31, [](uint8_t b) { return b == 0; }) &&
        (key[31] & 0x7F) == 0;
    const bool signed_ = (key[31] & 0x80) != 0;
    // The bytes of p are ED, thirty times FF, then 7F. With the upper bytes full the lowest one
    // decides: 0xEC is p - 1 and in range, 0xED is p itself and out.
    const bool yOutOfRange = topBytesFull && key[0] >= 0xED;
    const bool signedZeroX =
        signed_ && ((zeroBelow && key[0] == 1) || (topBytesFull && key[0] == 0xEC));
    if (yOutOfRange || signedZeroX) {
        fault = kNotCanonical;
        return false;
    }
    // Also refuses what is on no curve point at all.
    if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
        // A failed sodium_init also ends here, so a key that could not be checked is refused.
        fault = kNotInPrimeOrderGroup;
        return false;
    }
    return true;
}

bool ReadPublicKeys(const std::string& path, std::vector<PublicKey>& keys,
                    std::string& errorMessage) {
    std::string text;
    if (!ReadWhole(path, text, errorMessage)) {
        return false;
    }
    const std::string where = LogText(path);
    const openssl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        errorMessage = where + ": cannot read it (OpenSSL: " + openssl::ErrorReason() + ")";
        return false;
    }
    std::vector<PublicKey> found;
    // Runs parallel to found: lines[i] is where found[i] began, so both must grow together.
    std::vector<size_t> lines;
    for (;;) {
        // The offset where this read starts: with 300 bytes of text and 180 pending, it is 120. It
        // must be taken before PEM_read_bio consumes more.
        const size_t before = text.size() - BIO_ctrl_pending(bio.get());
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Empties the error queue so that the error examined after the read comes from this read
        // and not an earlier call.
        ERR_clear_error();
        const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
        const openssl::Allocated<char> ownedName(name);
        const openssl::Allocated<char> ownedHeader(header);
        const openssl::Allocated<unsigned char> ownedData(data);
        const size_t begin = FindBeginLine(text, before);
        // Comes before the read's result is looked at, so stray text is reported at its own line
        // even when the read failed or found a good block after it.
        if (!OnlyCommentsBetween(text, before, begin, where, errorMessage)) {
            return false;
        }
        const std::string at = where + ":" + std::to_string(LineAt(text, begin));
        if (!read) {
            // A failed read is the normal end only if no BEGIN line is left and the reader found
            // no start line. With a BEGIN line still ahead, the same error means a damaged block.
            const unsigned long error = ERR_peek_last_error();
            if (begin == text.size() && ERR_GET_LIB(error) == ERR_LIB_PEM &&
                ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            errorMessage = at + ": a damaged PEM block (OpenSSL: " + openssl::ErrorReason() + ")";
            return false;
        }
        PublicKey key{};
        std::string fault;
        if (!DecodeBlock(name, header, data, length, key, fault)) {
            errorMessage = at + fault;
            return false;
        }
        // Comparing bytes is enough, since DecodeBlock has refused non-canonical encodings and a
        // point has just one canonical form.
        const auto seen = std::find(found.begin(), found.end(), key);
        if (seen != found.end()) {
            errorMessage = at + ": the same key is listed twice (first at line " +
                           std::to_string(lines[static_cast<size_t>(seen - found.begin())]) + ")";
            return false;
        }
        found.push_back(key);
        lines.push_back(LineAt(text, begin));
    }
    // Reached with an empty file or one of comments alone, which the loop accepts.
    if (found.empty()) {
        errorMessage = where + kNoKey;
        return false;
    }
    // Entries already in keys stay in front and are not compared with the new ones; the duplicate
    // check covers this file only.
    keys.insert(keys.end(), found.begin(), found.end());
    return true;
}

}  // namespace vexo::packageKeys
