// libFuzzer target for the package reader: both header parsers on the input,
// then ParseFile (and ExtractFile of whatever it collected) on a file made
// from the input.
//
// Input: one mode byte, then the package file's bytes. Random bytes almost
// never carry a matching MD5 digest, so the mode can have the harness stamp
// the identities, set the header's total to the chain's sum and repair every
// digest that the bytes allow, walking the chain as the format lays it out;
// the fuzzer then reaches the chain and extraction logic behind the digests.
// Another bit has the reader take its signature data, as a router built with
// keys does: the package digest and the bytes after the chain must then be
// exactly the file's, and the trailer is checked against the keys of the
// file that PACKAGE_FUZZER_KEYS names (the seeds' keys, made at build time):
// a package is verified only when one of them signed exactly its bytes. The
// count of each verdict is printed at exit. The reader's log lines are
// dropped.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/md5.h>

#include "package-keys/PackageKeyFile.h"
#include "upgradeFile/InnerFileInformation.h"
#include "upgradeFile/PackageSignature.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgradeFile/UpgradeFileInformation.h"
#include "upgrader/utils/OpenSsl.h"
#include "upgrader/utils/UpgradeLog.h"

namespace {

constexpr uint8_t kStampIdentities = 0x01;
constexpr uint8_t kSetTotal = 0x02;
constexpr uint8_t kRepairDigests = 0x04;
constexpr uint8_t kSignatureData = 0x08;

namespace signature = vexo::upgradeFile::signature;
namespace openssl = vexo::upgrader::utils::openssl;

std::string gPackage;
std::string gExtracted;
std::vector<signature::PublicKey> gKeys;
// Indexed by signature::Verdict.
std::array<uint64_t, 4> gVerdicts{};

void PrintVerdicts() {
    std::fprintf(stderr,
                 "package-fuzzer verdicts: verified %llu, not signed %llu, unknown key %llu, "
                 "signature does not match %llu\n",
                 static_cast<unsigned long long>(gVerdicts[0]),
                 static_cast<unsigned long long>(gVerdicts[1]),
                 static_cast<unsigned long long>(gVerdicts[2]),
                 static_cast<unsigned long long>(gVerdicts[3]));
}

uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

void Repair(std::vector<uint8_t>& file, uint8_t mode) {
    static const uint8_t kPackageIdentity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
    static const uint8_t kInnerIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};
    const uint64_t size = file.size();
    if (size < 128) {
        return;
    }
    if (mode & kStampIdentities) {
        std::memcpy(file.data(), kPackageIdentity, sizeof(kPackageIdentity));
    }
    uint64_t position = 128;
    uint64_t sum = 0;
    while (position + 128 <= size) {
        uint8_t* inner = file.data() + position;
        if (mode & kStampIdentities) {
            std::memcpy(inner, kInnerIdentity, sizeof(kInnerIdentity));
        }
        const uint64_t content = Get32(inner + 12);
        if (position + 128 + content > size) {
            break;
        }
        if (mode & kRepairDigests) {
            MD5_CTX context;
            MD5_Init(&context);
            MD5_Update(&context, inner, 112);
            MD5_Update(&context, inner + 128, content);
            MD5_Final(inner + 112, &context);
        }
        sum += content;
        position += 128 + content;
    }
    if (mode & kSetTotal) {
        Put32(file.data() + 88, static_cast<uint32_t>(sum));
    }
    if (mode & kRepairDigests) {
        MD5(file.data(), 112, file.data() + 112);
    }
}

bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    const bool written = n == static_cast<ssize_t>(bytes.size());
    close(fd);
    return written;
}

bool SameBytes(const std::string& path, const std::vector<uint8_t>& file, uint64_t offset,
               uint64_t size) {
    if (offset + size > file.size()) {
        return false;
    }
    std::vector<uint8_t> copied(size + 1);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = read(fd, copied.data(), copied.size());
    close(fd);
    return n == static_cast<ssize_t>(size) &&
           std::equal(copied.begin(), copied.begin() + static_cast<long>(size),
                      file.begin() + static_cast<long>(offset));
}

void ParseHeaders(const uint8_t* data, size_t size) {
    const auto length = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    vexo::upgradeFile::UpgradeFileInformation header;
    (void)header.ParseHeader(data, length);
    vexo::upgradeFile::InnerFileInformation inner;
    if (inner.ParseHeader(data, length)) {
        (void)inner.ValidateMD5Hash(data, length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vexo::upgrader::utils::SetUpgradeLogDestination(
        vexo::upgrader::utils::UpgradeLogDestination::Discard);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/package-fuzz.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("package-fuzzer: mkdtemp");
        std::abort();
    }
    gPackage = dir + "/package";
    gExtracted = dir + "/extracted";
    const char* keys = std::getenv("PACKAGE_FUZZER_KEYS");
    std::string error;
    if (keys == nullptr || !vexo::packageKeys::ReadPublicKeys(keys, gKeys, error)) {
        std::fprintf(stderr, "package-fuzzer: PACKAGE_FUZZER_KEYS: %s\n",
                     keys == nullptr ? "not set" : error.c_str());
        std::abort();
    }
    (void)std::atexit(PrintVerdicts);
    return 0;
}

// The harness's own check of a verified package: the key with the trailer's
// id signed the message of the digest the harness computed.
static bool SignedByAKey(const signature::SignatureData& data,
                         const signature::Sha256Digest& digest) {
    signature::Trailer trailer;
    if (!signature::ParseTrailer(data.tail, trailer)) {
        return false;
    }
    const std::vector<uint8_t> message =
        signature::SignedMessage(trailer, data.meaningfulLength, digest);
    for (const signature::PublicKey& key : gKeys) {
        const openssl::Key pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
        const openssl::DigestContext context(EVP_MD_CTX_new());
        if (pkey && context && signature::KeyIdOf(key) == trailer.keyId &&
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(context.get(), trailer.signature.data(), trailer.signature.size(),
                             message.data(), message.size()) == 1) {
            return true;
        }
    }
    return false;
}

// The digest covers exactly the chain, the tail is what follows it, and the
// check of whatever trailer is there never says verified for bytes that no
// key signed: not with the seeds' keys, nor with a key made of the input.
static void CheckSignatureData(const vexo::upgradeFile::UpgradeFile& reader,
                               const std::vector<uint8_t>& file) {
    const uint64_t length = reader.MeaningfulLength();
    signature::Sha256Digest digest{};
    unsigned int digestSize = 0;
    if (length > file.size() ||
        EVP_Digest(file.data(), length, digest.data(), &digestSize, EVP_sha256(), nullptr) != 1 ||
        digest != reader.PackageDigest()) {
        std::abort();
    }
    const size_t tail = std::min<size_t>(file.size() - length, signature::kMaxTrailerSize + 1);
    if (reader.Tail() != std::vector<uint8_t>(file.begin() + static_cast<long>(length),
                                              file.begin() + static_cast<long>(length + tail))) {
        std::abort();
    }
    signature::Trailer trailer;
    const signature::Verdict verdict =
        signature::CheckSignature(reader.TakenSignatureData(), gKeys, trailer);
    ++gVerdicts[static_cast<size_t>(verdict)];
    if (verdict == signature::Verdict::Verified &&
        !SignedByAKey(reader.TakenSignatureData(), digest)) {
        std::abort();
    }
    signature::PublicKey key{};
    std::copy_n(file.begin(), std::min<size_t>(file.size(), key.size()), key.begin());
    if (signature::CheckSignature(reader.TakenSignatureData(), {key}, trailer) ==
        signature::Verdict::Verified) {
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The header parsers on the raw input, and where the file made from it
    // has its package header and its first inner header, with whatever
    // length remains there.
    for (const size_t offset : {size_t{0}, size_t{1}, size_t{129}}) {
        if (offset > size) {
            break;
        }
        ParseHeaders(data + offset, size - offset);
    }

    if (size == 0) {
        return 0;
    }
    std::vector<uint8_t> file(data + 1, data + size);
    Repair(file, data[0]);
    if (!WriteWhole(gPackage, file)) {
        std::perror("package-fuzzer: write");
        std::abort();
    }
    vexo::upgradeFile::UpgradeFile reader(gPackage);
    const bool signatureData = (data[0] & kSignatureData) != 0;
    if (signatureData) {
        reader.TakeSignatureData();
    }
    const bool valid = reader.ParseFile();
    if (valid != reader.Valid() || (!valid && reader.ErrorMessage().empty())) {
        std::abort();
    }
    if (signatureData && valid) {
        CheckSignatureData(reader, file);
    }
    for (uint32_t i = 0; i <= reader.InnerFileCount(); ++i) {
        const bool extracted = reader.ExtractFile(i, gExtracted);
        // Collected entries always extract from an unchanged package, with
        // the bytes at their offset; one index past them never does.
        if (extracted != (i < reader.InnerFileCount())) {
            std::abort();
        }
        if (extracted && !SameBytes(gExtracted, file, reader.ContentOffset(i),
                                    reader.InnerFileAt(i).FileSize())) {
            std::abort();
        }
    }
    return 0;
}
