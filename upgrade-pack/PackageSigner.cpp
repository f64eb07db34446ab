#include "upgrade-pack/PackageSigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <openssl/pem.h>

#include "upgrade-pack/PackageReport.h"
#include "upgrade-pack/Progress.h"
#include "upgrade-pack/ToolFiles.h"
#include "upgradeFile/UpgradeFile.h"
#include "upgrader/utils/FileInput.h"
#include "upgrader/utils/FileOutput.h"
#include "upgrader/utils/Handles.h"

namespace vexo::upgradePack {

namespace {

namespace signature = upgradeFile::signature;
namespace openssl = upgrader::utils::openssl;
using upgrader::utils::FileDescriptor;
using upgrader::utils::OpenRegularFile;
using upgrader::utils::ReadAt;
using upgrader::utils::Stream;
using upgrader::utils::WriteAll;

constexpr mode_t kPrivateKeyMode = 0600;
constexpr mode_t kPublicKeyMode = 0644;  // under the umask

using openssl::Bio;
using openssl::DigestContext;

// The raw 32 bytes of an Ed25519 key; false for any other kind of key.
bool RawPublicKey(EVP_PKEY* key, PublicKey& raw) {
    size_t size = raw.size();
    return EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
           EVP_PKEY_get_raw_public_key(key, raw.data(), &size) == 1 && size == raw.size();
}

// A key file written in full without a name, to be linked into place.
struct UnnamedFile {
    FileDescriptor file;
    FileDescriptor directory;
    std::string name;
};

// Writes the PEM text in bio to an unnamed file beside path, of mode under
// the umask, or of exactly mode.
bool WriteUnnamed(const std::string& path, BIO* bio, mode_t mode, bool exactMode,
                  UnnamedFile& unnamed, std::string& errorMessage) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    unnamed.file = OpenUnnamedBeside(path, mode, unnamed.directory, unnamed.name);
    if (!unnamed.file.IsOpen() || (exactMode && fchmod(unnamed.file.Get(), mode) != 0)) {
        errorMessage = SystemError("cannot create " + path, errno);
        return false;
    }
    if (size < 0 || !WriteAll(unnamed.file.Get(), data, static_cast<size_t>(size), 0) ||
        fsync(unnamed.file.Get()) != 0) {
        errorMessage = SystemError("cannot write " + path, errno);
        return false;
    }
    return true;
}

// Gives the unnamed file its name at path, which must be new: an existing
// file, or a link, is never replaced.
bool LinkNew(const UnnamedFile& unnamed, const std::string& path, std::string& errorMessage) {
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.file.Get());
    if (linkat(AT_FDCWD, self.c_str(), unnamed.directory.Get(), unnamed.name.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
        errorMessage = errno == EEXIST ? path + " exists; a key is never overwritten"
                                       : SystemError("cannot create " + path, errno);
        return false;
    }
    return true;
}

bool SamePlace(const UnnamedFile& one, const UnnamedFile& other) {
    struct stat a {};
    struct stat b {};
    return one.name == other.name && fstat(one.directory.Get(), &a) == 0 &&
           fstat(other.directory.Get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a failed pass over the package's start says: the subject of a read
// or write error, and the text for a file that ends before the length.
struct StartTexts {
    std::string cannotRead;
    std::string endedEarly;
    std::string cannotWrite;
};

// SHA-256 of bytes 0 to length of in; with out not negative, the bytes are
// also copied to out at the same offsets. progress, when given, is told the
// bytes done after each chunk.
bool DigestOfStart(int in, uint64_t length, int out, const StartTexts& texts,
                   signature::Sha256Digest& digest, std::string& errorMessage,
                   const std::function<void(uint64_t done)>& progress = {}) {
    const DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        errorMessage =
            "cannot compute the package's SHA-256 (OpenSSL: " + openssl::ErrorReason() + ")";
        return false;
    }
    std::vector<uint8_t> buffer(kCopyBufferSize);
    for (uint64_t done = 0; done < length;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        size_t got = 0;
        if (!ReadAt(in, buffer.data(), count, static_cast<off_t>(done), got)) {
            errorMessage = SystemError(texts.cannotRead, errno);
            return false;
        }
        if (got != count) {
            errorMessage = texts.endedEarly;
            return false;
        }
        if (out >= 0 && !WriteAll(out, buffer.data(), count, static_cast<off_t>(done))) {
            errorMessage = SystemError(texts.cannotWrite, errno);
            return false;
        }
        (void)EVP_DigestUpdate(context.get(), buffer.data(), count);
        done += count;
        if (progress) {
            progress(done);
        }
    }
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        errorMessage =
            "cannot compute the package's SHA-256 (OpenSSL: " + openssl::ErrorReason() + ")";
        return false;
    }
    return true;
}

// Copies bytes 0 to length of the package at path, open on in, to out, and
// checks that they are the bytes whose digest the parse took.
bool CopyVerifiedStart(const std::string& path, int in, int out, uint64_t length,
                       const signature::Sha256Digest& parsed, std::string& errorMessage,
                       const std::function<void(uint64_t done)>& progress) {
    const std::string changed = path + " changed while it was being signed";
    const StartTexts texts{"cannot read " + path, changed,
                           "cannot write the signed package beside " + path};
    signature::Sha256Digest copied{};
    if (!DigestOfStart(in, length, out, texts, copied, errorMessage, progress)) {
        return false;
    }
    if (copied != parsed) {
        errorMessage = changed;
        return false;
    }
    return true;
}

// True when the file at path is a file of public keys, as verify reads one.
bool HoldsPublicKeys(const std::string& path) {
    std::vector<PublicKey> keys;
    std::string ignored;  // the caller names the file's fault
    return packageKeys::ReadPublicKeys(path, keys, ignored);
}

}  // namespace

bool GenerateKeyPair(const std::string& privatePath, const std::string& publicPath,
                     std::string& errorMessage) {
    struct stat st {};
    for (const std::string* path : {&privatePath, &publicPath}) {
        if (lstat(path->c_str(), &st) == 0) {
            errorMessage = *path + " exists; a key is never overwritten";
            return false;
        }
    }
    const openssl::KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1) {
        errorMessage = "cannot generate an Ed25519 key (OpenSSL: " + openssl::ErrorReason() + ")";
        return false;
    }
    const openssl::Key key(generated);
    // The private key's text lives in memory that is cleared when freed.
    const Bio privatePem(BIO_new(BIO_s_secmem()));
    const Bio publicPem(BIO_new(BIO_s_mem()));
    if (!privatePem || !publicPem ||
        PEM_write_bio_PrivateKey(privatePem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicPem.get(), key.get()) != 1) {
        errorMessage = "cannot encode the key (OpenSSL: " + openssl::ErrorReason() + ")";
        return false;
    }
    UnnamedFile privateFile;
    UnnamedFile publicFile;
    // The private key is exactly 0600, whatever the umask allowed.
    if (!WriteUnnamed(privatePath, privatePem.get(), kPrivateKeyMode, true, privateFile,
                      errorMessage) ||
        !WriteUnnamed(publicPath, publicPem.get(), kPublicKeyMode, false, publicFile,
                      errorMessage)) {
        return false;
    }
    if (SamePlace(privateFile, publicFile)) {
        errorMessage = "the private and the public key need two files";
        return false;
    }
    // The public half is linked first and taken away again when the private
    // key cannot follow, so that no private key is ever left without it;
    // with the ending signals held, only SIGKILL or a power cut can come
    // between the two and leave a public key alone.
    const EndingSignalsHeld held;
    if (!LinkNew(publicFile, publicPath, errorMessage)) {
        return false;
    }
    if (!LinkNew(privateFile, privatePath, errorMessage)) {
        (void)unlinkat(publicFile.directory.Get(), publicFile.name.c_str(), 0);
        return false;
    }
    if (!SyncFolder(publicFile.directory.Get()) || !SyncFolder(privateFile.directory.Get())) {
        errorMessage = SystemError("cannot write the folder of " + privatePath, errno);
        return false;
    }
    return true;
}

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;

bool SigningKey::Read(const std::string& path, std::string& errorMessage) {
    FileDescriptor input;
    struct stat st {};
    if (!OpenRegularFile(path, input, st, errorMessage)) {
        return false;
    }
    const Stream stream(fdopen(input.Get(), "r"));
    if (!stream.IsOpen()) {
        errorMessage = SystemError("cannot read " + path, errno);
        return false;
    }
    (void)input.Release();  // the stream closes it now
    // A public key in the private key's place is named as such, before its
    // mode (a public key is 0644) could be blamed.
    if (HoldsPublicKeys(path)) {
        errorMessage = path + " is a public key; sign with the private key of its pair (keygen's " +
                       "PRIVATE, 0600)";
        return false;
    }
    // As ssh does with its keys: a signing key others can read is no secret.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        errorMessage =
            path + " is open to group or others (mode " + mode + "); a private key must be 0600";
        return false;
    }
    // An encrypted key asks for its passphrase on the terminal.
    key_.reset(PEM_read_PrivateKey(stream.Get(), nullptr, nullptr, nullptr));
    if (!key_) {
        errorMessage = path +
                       " is not an Ed25519 private key in PEM (OpenSSL: " + openssl::ErrorReason() +
                       ")";
        return false;
    }
    PublicKey raw{};
    std::string weakness;
    if (!RawPublicKey(key_.get(), raw)) {
        key_.reset();
        errorMessage = path + " is not an Ed25519 private key in PEM";
        return false;
    }
    // Checked as the router build checks its keys: the trailer names this
    // public half, and no router may be built with a weak one.
    if (!packageKeys::IsStrongKey(raw, weakness)) {
        key_.reset();
        errorMessage = path + ": its public half is " + weakness;
        return false;
    }
    keyId_ = signature::KeyIdOf(raw);
    return true;
}

bool SigningKey::Trailer(const TrailerChoice& choice, uint64_t meaningfulLength,
                         const signature::Sha256Digest& digest, std::vector<uint8_t>& trailer,
                         std::string& errorMessage) const {
    signature::Trailer fields;
    fields.format = choice.format;
    fields.keyId = keyId_;
    fields.securityCounter = choice.securityCounter;
    const std::vector<uint8_t> message = signature::SignedMessage(fields, meaningfulLength, digest);
    const DigestContext context(EVP_MD_CTX_new());
    size_t size = fields.signature.size();
    if (!key_ || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), fields.signature.data(), &size, message.data(),
                       message.size()) != 1 ||
        size != fields.signature.size()) {
        errorMessage = "cannot sign the package (OpenSSL: " + openssl::ErrorReason() + ")";
        return false;
    }
    trailer = signature::TrailerBytes(fields);
    return true;
}

bool AppendSignature(int fd, uint64_t meaningfulLength, const SigningKey& key,
                     const TrailerChoice& choice, std::string& errorMessage) {
    signature::Sha256Digest digest{};
    std::vector<uint8_t> trailer;
    const StartTexts texts{"cannot read the package back",
                           "the package ended early while it was being signed", ""};
    if (!DigestOfStart(fd, meaningfulLength, -1, texts, digest, errorMessage) ||
        !key.Trailer(choice, meaningfulLength, digest, trailer, errorMessage)) {
        return false;
    }
    if (!WriteAll(fd, trailer.data(), trailer.size(), static_cast<off_t>(meaningfulLength)) ||
        ftruncate(fd, static_cast<off_t>(meaningfulLength + trailer.size())) != 0) {
        errorMessage = SystemError("cannot write the signature", errno);
        return false;
    }
    return true;
}

bool SignPackage(const OpenInput& package, const std::string& path, const SigningKey& key,
                 const TrailerChoice& choice, std::string& replacedKey, std::string& errorMessage,
                 ProgressLine* progress) {
    // Two passes, the parse and the copy, of about the package's size each.
    const auto size = static_cast<uint64_t>(package.st.st_size);
    if (progress != nullptr) {
        progress->Start(2 * size);
    }
    upgradeFile::UpgradeFile reader(package.HeldName());
    reader.TakeSignatureData();
    if (progress != nullptr) {
        reader.ReportReading([progress](uint64_t read) { progress->Reached(read); });
    }
    if (!reader.ParseFile()) {
        errorMessage = path + ": " + ReaderFailure(reader);
        return false;
    }
    signature::Trailer old;
    if (!reader.Tail().empty() && !signature::ParseTrailer(reader.Tail(), old)) {
        errorMessage = path + ": bytes follow the package's end at byte " +
                       std::to_string(reader.MeaningfulLength()) +
                       " and are no signature; a signature must end the file (pad a package "
                       "with an inner file, not after it)";
        return false;
    }
    replacedKey = reader.Tail().empty() ? "" : signature::Hex(old.keyId);

    const mode_t mode = package.st.st_mode & 07777;
    FileDescriptor directory;
    std::string name;
    const FileDescriptor out = OpenUnnamedBeside(path, mode, directory, name);
    if (!out.IsOpen() || fchmod(out.Get(), mode) != 0) {
        errorMessage = SystemError("cannot create a package beside " + path, errno);
        return false;
    }
    // The signature covers the digest the copy was checked against, so it
    // never covers bytes the reader did not accept.
    std::vector<uint8_t> trailer;
    const auto copying = [progress, size](uint64_t done) {
        if (progress != nullptr) {
            progress->Reached(size + done);
        }
    };
    if (!CopyVerifiedStart(path, package.file.Get(), out.Get(), reader.MeaningfulLength(),
                           reader.PackageDigest(), errorMessage, copying)) {
        return false;
    }
    if (!key.Trailer(choice, reader.MeaningfulLength(), reader.PackageDigest(), trailer,
                     errorMessage)) {
        errorMessage = path + ": " + errorMessage;
        return false;
    }
    if (!WriteAll(out.Get(), trailer.data(), trailer.size(),
                  static_cast<off_t>(reader.MeaningfulLength()))) {
        errorMessage = SystemError("cannot write the signed package beside " + path, errno);
        return false;
    }
    if (fsync(out.Get()) != 0 || !LinkIntoPlace(out.Get(), directory.Get(), name)) {
        errorMessage = SystemError("cannot replace " + path, errno);
        return false;
    }
    return true;
}

}  // namespace vexo::upgradePack
