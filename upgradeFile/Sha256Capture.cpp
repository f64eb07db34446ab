/*
 * Computes a running SHA-256 over the bytes fed to it, on a second thread when several cores are
 * usable and otherwise inside the calls themselves. Start comes first; feeds and content marks
 * then pass through one queue, so a mark falls exactly between the feeds around it. Each marked
 * content leaves a record: the digest state where it starts and the finished digest where it ends.
 * A later reading can resume from the first and be compared with the second, without digesting
 * what came before.
 */
#include "upgradeFile/Sha256Capture.h"

#include <sched.h>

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
    DigestContext copy;
    unsigned int size = 0;
    return CopyOf(digest, copy) && EVP_DigestFinal_ex(copy.get(), result.data(), &size) == 1 &&
           size == result.size();
}

// A second thread only pays where it can run beside the parse.
bool SeveralCores() {
    // Counts the cores this thread may run on, not those installed: pinned to one core of four, it
    // counts 1 and the digest stays serial. A failed call also means serial.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof(cores), &cores) == 0 && CPU_COUNT(&cores) > 1;
}

}  // namespace

// The thread uses this object's members, so it must be joined before they are destroyed.
Sha256Capture::~Sha256Capture() { (void)Finish(); }

bool Sha256Capture::Start(dev_t device, ino_t inode) {
    if (!on_) {
        return true;
    }
    device_ = device;
    inode_ = inode;
    running_.reset(EVP_MD_CTX_new());
    if (!running_ || EVP_DigestInit_ex(running_.get(), EVP_sha256(), nullptr) != 1) {
        return false;
    }
    // Without a thread (one core, or none to be had) the digest is serial.
    threaded_ = SeveralCores() && pthread_create(&thread_, nullptr, &Sha256Capture::Run, this) == 0;
    return true;
}

// With the thread, bytes are read after this returns, so they must stay unchanged until
// ReleaseSlot(slot) returns.
bool Sha256Capture::Feed(size_t slot, const uint8_t* bytes, size_t count) {
    return Queue({Work::Kind::Feed, slot, bytes, count});
}

bool Sha256Capture::ContentStarts() { return Queue({Work::Kind::ContentStarts}); }

bool Sha256Capture::ContentEnds() { return Queue({Work::Kind::ContentEnds}); }

// Waits until no queued feed of slot is left: after two feeds of it, pending_ must fall from 2 to
// 0. Serial feeds are digested before Feed returns, so there is nothing to wait for.
void Sha256Capture::ReleaseSlot(size_t slot) {
    if (!threaded_) {
        return;
    }
    std::unique_lock<std::mutex> held(lock_);
    released_.wait(held, [&] { return pending_[slot] == 0; });
}

// Stop is queued last, so all earlier work is done before the join. Clearing threaded_ lets the
// destructor call this again without a second join.
bool Sha256Capture::Finish() {
    if (threaded_) {
        (void)Queue({Work::Kind::Stop});
        (void)pthread_join(thread_, nullptr);
        threaded_ = false;
    }
    return !failed_;
}

// With the thread, true means only that the work is queued; a failure of it shows in Finish.
bool Sha256Capture::Queue(const Work& work) {
    if (!on_) {
        return true;
    }
    if (!threaded_) {
        switch (work.kind) {
            case Work::Kind::Feed:
                return DoFeed(work.bytes, work.count);
            case Work::Kind::ContentStarts:
                return DoContentStarts();
            case Work::Kind::ContentEnds:
                return DoContentEnds();
            case Work::Kind::Stop:
                return true;
        }
    }
    {
        const std::lock_guard<std::mutex> held(lock_);
        if (work.kind == Work::Kind::Feed) {
            ++pending_[work.slot];
        }
        queue_.push_back(work);
    }
    queued_.notify_one();
    return true;
}

void* Sha256Capture::Run(void* self) {
    static_cast<Sha256Capture*>(self)->Digest();
    return nullptr;
}

// The thread: the queued work in order, until Stop. After a failure the
// rest is only taken off the queue, so that no slot stays held.
void Sha256Capture::Digest() {
    for (;;) {
        Work work;
        {
            std::unique_lock<std::mutex> held(lock_);
            queued_.wait(held, [&] { return !queue_.empty(); });
            work = queue_.front();
            queue_.pop_front();
        }
        bool done = true;
        switch (work.kind) {
            case Work::Kind::Feed:
                done = failed_ || DoFeed(work.bytes, work.count);
                break;
            case Work::Kind::ContentStarts:
                done = failed_ || DoContentStarts();
                break;
            case Work::Kind::ContentEnds:
                done = failed_ || DoContentEnds();
                break;
            case Work::Kind::Stop:
                return;
        }
        if (work.kind == Work::Kind::Feed) {
            {
                const std::lock_guard<std::mutex> held(lock_);
                --pending_[work.slot];
                failed_ = failed_ || !done;
            }
            released_.notify_one();
        } else if (!done) {
            const std::lock_guard<std::mutex> held(lock_);
            failed_ = true;
        }
    }
}

bool Sha256Capture::DoFeed(const uint8_t* bytes, size_t count) {
    return EVP_DigestUpdate(running_.get(), bytes, count) == 1;
}

bool Sha256Capture::DoContentStarts() { return CopyOf(running_.get(), atStart_); }

bool Sha256Capture::DoContentEnds() {
    // Moving atStart_ out empties it, so each ContentEnds needs a ContentStarts of its own before
    // it.
    Record record{std::move(atStart_), {}};
    if (!FinishCopy(running_.get(), record.atEnd)) {
        return false;
    }
    records_.push_back(std::move(record));
    return true;
}

// index counts the ContentEnds calls from 0. The thread appends to records_ without the lock, so
// Finish must come first.
bool Sha256Capture::ResumeAt(size_t index, DigestContext& digest) const {
    return CopyOf(records_[index].atStart.get(), digest);
}

// True when the content digested since ResumeAt equals the parsed one, as both digests began from
// the same state. This finalizes digest, which then takes no more bytes.
bool Sha256Capture::EndsAsParsed(size_t index, EVP_MD_CTX* digest) const {
    signature::Sha256Digest extracted{};
    unsigned int size = 0;
    return EVP_DigestFinal_ex(digest, extracted.data(), &size) == 1 &&
           extracted == records_[index].atEnd;
}

}  // namespace vexo::upgradeFile
