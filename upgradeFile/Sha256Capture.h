// The SHA-256 side of a parse that takes signature data.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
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
//
// Where the process may run on more than one core, the digest is taken by a
// thread of its own, beside the parse's MD5s over the same blocks: the
// bytes fed stay in the parse's block `slot` until ReleaseSlot(slot) has
// returned. On one core every call does its work at once, on the caller's
// thread.
class Sha256Capture {
public:
    explicit Sha256Capture(bool on) : on_(on) {}
    ~Sha256Capture();
    Sha256Capture(const Sha256Capture&) = delete;
    Sha256Capture& operator=(const Sha256Capture&) = delete;

    bool On() const { return on_; }
    // Before the first byte, with the parsed file's identity.
    [[nodiscard]] bool Start(dev_t device, ino_t inode);
    // With a thread, these only queue their work, and a failure of the
    // digest shows at Finish.
    [[nodiscard]] bool Feed(size_t slot, const uint8_t* bytes, size_t count);
    [[nodiscard]] bool ContentStarts();
    // Keeps the record of the inner file whose content just ended.
    [[nodiscard]] bool ContentEnds();
    // Returns once nothing fed from block slot is still to be digested.
    void ReleaseSlot(size_t slot);
    // Once everything is fed: waits for the digest to take it all and ends
    // its thread. False when the digest failed anywhere.
    [[nodiscard]] bool Finish();

    // After Finish: the digest up to the last recorded content's end, the
    // package's once the chain has ended.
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

    // The parse's blocks that a feed may name.
    static constexpr size_t kSlots = 2;

private:
    struct Record {
        upgrader::utils::openssl::DigestContext atStart;
        signature::Sha256Digest atEnd;
    };
    // Work for the digest's thread, in the order of the parse.
    struct Work {
        enum class Kind { Feed, ContentStarts, ContentEnds, Stop } kind;
        size_t slot = 0;
        const uint8_t* bytes = nullptr;
        size_t count = 0;
    };

    bool DoFeed(const uint8_t* bytes, size_t count);
    bool DoContentStarts();
    bool DoContentEnds();
    // Queues work for the thread, or does it at once without one.
    bool Queue(const Work& work);
    static void* Run(void* self);
    void Digest();

    bool on_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    upgrader::utils::openssl::DigestContext running_;
    upgrader::utils::openssl::DigestContext atStart_;
    std::vector<Record> records_;

    bool threaded_ = false;
    pthread_t thread_{};
    std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable released_;
    std::deque<Work> queue_;
    size_t pending_[kSlots] = {};
    bool failed_ = false;
};

}  // namespace vexo::upgradeFile
