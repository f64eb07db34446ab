// The SHA-256 side of a parse that takes signature data.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "upgradeFile/PackageSignature.h"
#include "upgrader/utils/OpenSsl.h"

namespace vexo::upgradeFile {

// The parse feeds it every byte it reads and tells it where each inner
// file's content starts and ends. For each inner file it keeps the digest as
// it stood where the content starts and the digest up to the content's end:
// fed the extracted content, the first must end as the second, which shows
// that the bytes extracted are the bytes parsed. Off, it keeps nothing and
// every call succeeds.
class Sha256Capture {
public:
    explicit Sha256Capture(bool on) : on_(on) {}

    bool On() const { return on_; }
    // Before the first byte, with the parsed file's identity.
    [[nodiscard]] bool Start(dev_t device, ino_t inode);
    [[nodiscard]] bool Feed(const uint8_t* bytes, size_t count);
    [[nodiscard]] bool ContentStarts();
    // Keeps the record of the inner file whose content just ended.
    [[nodiscard]] bool ContentEnds();

    // The digest up to the last recorded content's end: the package's, once
    // the chain has ended.
    const signature::Sha256Digest& LastEnd() const { return records_.back().atEnd; }
    // True when inner file `index` has a record.
    bool Covers(size_t index) const { return index < records_.size(); }
    bool SameFile(dev_t device, ino_t inode) const { return device == device_ && inode == inode_; }
    // A digest as it stood where content `index` starts, to be fed the
    // extracted content; index must be covered.
    [[nodiscard]] bool ResumeAt(size_t index,
                                upgrader::utils::openssl::DigestContext& digest) const;
    // True when digest, fed all of content `index`, ends as the parse's did.
    [[nodiscard]] bool EndsAsParsed(size_t index, EVP_MD_CTX* digest) const;

private:
    struct Record {
        upgrader::utils::openssl::DigestContext atStart;
        signature::Sha256Digest atEnd;
    };

    bool on_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    upgrader::utils::openssl::DigestContext running_;
    upgrader::utils::openssl::DigestContext atStart_;
    std::vector<Record> records_;
};

}  // namespace vexo::upgradeFile
