/*
 * Runs one SHA-256 over a package as it is parsed and saves its state around each inner file's
 * content. Start comes first, then Feed in file order, with ContentStarts and ContentEnds around
 * each content; ResumeAt and EndsAsParsed later replay one content against its record.
 */
#include "upgradeFile/Sha256Capture.h"

#include <utility>

namespace vexo::upgradeFile {

namespace {

using upgrader::utils::openssl::DigestContext;

bool CopyOf(const EVP_MD_CTX* digest, DigestContext& copy) {
    copy.reset(EVP_MD_CTX_new());
    return copy && EVP_MD_CTX_copy_ex(copy.get(), digest) == 1;
}

// The digest so far, leaving digest to go on.
bool FinishCopy(const EVP_MD_CTX* digest, signature::Sha256Digest& result) {
    // Finalizing ends a context, so the copy is finalized and the running digest can take the next
    // inner file.
    DigestContext copy;
    unsigned int size = 0;
    return CopyOf(digest, copy) && EVP_DigestFinal_ex(copy.get(), result.data(), &size) == 1 &&
           size == result.size();
}

}  // namespace

bool Sha256Capture::Start(dev_t device, ino_t inode) {
    if (!on_) {
        return true;
    }
    device_ = device;
    inode_ = inode;
    running_.reset(EVP_MD_CTX_new());
    return running_ && EVP_DigestInit_ex(running_.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256Capture::Feed(const uint8_t* bytes, size_t count) {
    return !on_ || EVP_DigestUpdate(running_.get(), bytes, count) == 1;
}

bool Sha256Capture::ContentStarts() { return !on_ || CopyOf(running_.get(), atStart_); }

bool Sha256Capture::ContentEnds() {
    if (!on_) {
        return true;
    }
    // The move empties atStart_, so each record needs its own ContentStarts first.
    Record record{std::move(atStart_), {}};
    if (!FinishCopy(running_.get(), record.atEnd)) {
        return false;
    }
    records_.push_back(std::move(record));
    return true;
}

bool Sha256Capture::ResumeAt(size_t index, DigestContext& digest) const {
    return CopyOf(records_[index].atStart.get(), digest);
}

bool Sha256Capture::EndsAsParsed(size_t index, EVP_MD_CTX* digest) const {
    signature::Sha256Digest extracted{};
    unsigned int size = 0;
    // This finalizes the caller's digest, so another check needs a new ResumeAt.
    return EVP_DigestFinal_ex(digest, extracted.data(), &size) == 1 &&
           extracted == records_[index].atEnd;
}

}  // namespace vexo::upgradeFile
