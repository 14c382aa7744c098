/*
 * Hands byte pieces from any thread to one detached writer thread through a list bounded in bytes,
 * and thins that list when the reader falls behind. push offers a piece to the reader at once or
 * queues it under lock_. The writer, started by start, loops in serve: takeBatch moves pieces out
 * under the lock, writeBatch writes them with no lock held, and finishedWrite hands buffers back
 * for takeBuffer. Stall checks run on the shared delayed scheduler. end is the one place that
 * clears the queue and wakes every waiter.
 */
#include "channels/relay/DesktopOutgoingQueue.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "channels/relay/DelayedScheduler.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// The most bytes the writer takes at once (one larger piece alone): what is taken can no longer
// be replaced, so a reader that stops reading leaves little behind the bound.
constexpr std::size_t batchBytes = 256 * 1024;
// Pieces at least this large are written from their own buffer rather than gathered.
constexpr std::size_t ownWriteBytes = 64 * 1024;
constexpr std::size_t threadNameBytes = 15;  // Linux's limit without the final zero

}  // namespace

DesktopOutgoingQueue::DesktopOutgoingQueue(std::string reader, Write write, Limits limits,
                                           Callbacks callbacks,
                                           WriteWithoutWaiting writeWithoutWaiting)
    : reader_(std::move(reader)),
      write_(std::move(write)),
      writeWithoutWaiting_(std::move(writeWithoutWaiting)),
      limits_(limits),
      callbacks_(std::move(callbacks)) {}

std::shared_ptr<DesktopOutgoingQueue> DesktopOutgoingQueue::start(
    std::string threadName, std::string reader, Write write, Limits limits, Callbacks callbacks,
    WriteWithoutWaiting writeWithoutWaiting) {
    std::shared_ptr<DesktopOutgoingQueue> queue(
        new DesktopOutgoingQueue(std::move(reader), std::move(write), limits, std::move(callbacks),
                                 std::move(writeWithoutWaiting)));
    // Cut before the thread starts; for example "relay peer writer" (17 bytes) becomes "relay peer
    // writ".
    threadName.resize(std::min(threadName.size(), threadNameBytes));
    // The lambda holds its own shared_ptr, so the queue outlives serve even after every caller has
    // dropped theirs.
    std::thread([queue, threadName] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        queue->serve();
    }).detach();
    return queue;
}

DesktopOutgoingQueue::~DesktopOutgoingQueue() = default;

bool DesktopOutgoingQueue::push(Bytes piece, const Classify& classify) {
    bool fellBehind = false;
    Bytes released;  // freed after the lock
    {
        MutexLock guard(lock_);
        // Once an end is requested, nothing may follow the pieces it waits for.
        if (ended_ || endRequested_) return false;
        const std::size_t written = writtenAtOnce(piece);
        // Only a whole, non-empty piece counts as delivered. An empty piece (0 written of 0) is
        // queued like any other.
        if (written == piece.size() && written > 0) {
            // The old spare lands in released and is freed at return, after guard has let go of
            // the lock.
            released = keepBuffer(std::move(piece));
            return true;
        }
        // classify runs only in the else branch, with nothing written and bytes_ at or past the
        // bound. For example, with bound 24 and 24 bytes queued, the next piece is classified.
        if (bytes_ < limits_.bound || written > 0) {
            // The rest of a piece written in part waits with its offset, whatever the bound:
            // the bytes before it are out, and the stream needs the rest.
            append(Piece{std::move(piece), DesktopCatchUp::always(), written});
        } else {
            const auto before = behind_;
            keepBehind(Piece{std::move(piece), classify(), written});
            // Only the step from zero to behind warns, so each episode logs once. finishedWrite
            // sets behind_ back to zero.
            fellBehind = before == 0 && behind_ > 0;
        }
        if (mayStall()) watchForStall();
    }
    queued_.notify_one();
    if (fellBehind)
        KavriLog::warning("host", reader_ +
                                      " falls behind: what it can do without is left out "
                                      "until it catches up");
    return true;
}

std::size_t DesktopOutgoingQueue::writtenAtOnce(const Bytes& piece) {
    // Any queued piece or batch in flight is ahead of this one, so writing now would reorder the
    // stream.
    if (!writeWithoutWaiting_ || writing_ || !pieces_.empty()) return 0;
    const auto written = writeWithoutWaiting_(piece);
    if (written > 0) noteProgress();
    return written;
}

void DesktopOutgoingQueue::keepBehind(Piece piece) {
    switch (piece.catchUp.kind) {
        case DesktopCatchUp::Kind::always:
            return append(std::move(piece));
        case DesktopCatchUp::Kind::latest:
            // latest_ holds only entries after the last always piece, so a replacement never
            // crosses a seal. std::list erase leaves the other stored iterators valid.
            if (const auto earlier = latest_.find(piece.catchUp.key); earlier != latest_.end()) {
                bytes_ -= earlier->second->size();
                pieces_.erase(earlier->second);
                latest_.erase(earlier);
                leaveOut();
            }
            return append(std::move(piece));
        case DesktopCatchUp::Kind::end:
            // endBytes_ counts only ends kept here. With an allowance of 6, "end 1\n" gives 0+6 ≤
            // 6 and is kept; "end 2\n" gives 6+6 > 6 and is left out.
            if (endBytes_ + piece.size() > limits_.endAllowance) return leaveOut();
            endBytes_ += piece.size();
            return append(std::move(piece));
        case DesktopCatchUp::Kind::moment:
            return leaveOut();
    }
}

void DesktopOutgoingQueue::append(Piece piece) {
    bytes_ += piece.size();
    const auto kind = piece.catchUp.kind;
    auto key = piece.catchUp.key;
    pieces_.push_back(std::move(piece));
    // An always piece seals the queue: forgetting the keys makes later latest pieces queue behind
    // it instead of replacing earlier ones.
    if (kind == DesktopCatchUp::Kind::always) latest_.clear();
    if (kind == DesktopCatchUp::Kind::latest) latest_[std::move(key)] = std::prev(pieces_.end());
}

void DesktopOutgoingQueue::leaveOut() {
    // leftOut_ counts for the queue's whole life, behind_ only since the reader last caught up.
    ++leftOut_;
    ++behind_;
}

void DesktopOutgoingQueue::watchForStall() {
    // stallWatched_ keeps at most one check pending.
    if (!limits_.stallLimit || stallWatched_) return;
    watchedSince_ = Clock::now();
    scheduleStallCheck(*limits_.stallLimit);
}

void DesktopOutgoingQueue::scheduleStallCheck(Clock::duration after) {
    stallWatched_ = true;
    // A pending check holds only a weak pointer, so it neither keeps a dropped queue alive nor
    // touches one that has gone.
    std::weak_ptr<DesktopOutgoingQueue> weak = weak_from_this();
    DelayedScheduler::shared().after(after, [weak] {
        if (auto queue = weak.lock()) queue->checkStall();
    });
}

void DesktopOutgoingQueue::noteProgress() noexcept {
    // Atomic because writeSliced notes progress with no lock held.
    lastProgress_.store(Clock::now().time_since_epoch().count());
}

bool DesktopOutgoingQueue::mayStall() const {
    if (bytes_ >= limits_.bound) return true;
    return limits_.stallBelowBound && (bytes_ > 0 || writing_);
}

void DesktopOutgoingQueue::checkStall() {
    {
        MutexLock guard(lock_);
        stallWatched_ = false;
        if (ended_ || !mayStall()) return;
        const Clock::time_point progress{Clock::duration(lastProgress_.load())};
        // The reader is measured from the later of the watch's start and its last progress. With a
        // 30 s limit, a watch from 0 s and progress at 20 s, a check at 30 s finds the queue due
        // at 50 s and looks again after 20 s.
        const auto due = std::max(watchedSince_, progress) + *limits_.stallLimit;
        const auto now = Clock::now();
        if (now < due) return scheduleStallCheck(due - now);
    }
    // end takes the lock itself, and onStall must not run under it. Only the call that actually
    // ended the queue reports.
    if (end() && callbacks_.onStall) callbacks_.onStall();
}

bool DesktopOutgoingQueue::end() {
    {
        MutexLock guard(lock_);
        if (ended_) return false;
        ended_ = true;
        // Dropping the pieces here discards what was queued; a batch already taken still finishes
        // its write.
        pieces_.clear();
        latest_.clear();
        bytes_ = endBytes_ = 0;
    }
    // All three conditions are woken, so the writer, waitUntilWritten and waitForRoom each see
    // ended_.
    queued_.notify_all();
    written_.notify_all();
    room_.notify_all();
    return true;
}

void DesktopOutgoingQueue::close() {
    end();
}

void DesktopOutgoingQueue::endOnceWritten(std::function<void()> then) {
    {
        MutexLock guard(lock_);
        // Only the first request keeps its callback; a later one's is dropped.
        if (ended_ || endRequested_) return;
        endRequested_ = true;
        thenEnded_ = std::move(then);
    }
    queued_.notify_one();
}

void DesktopOutgoingQueue::endAsRequested() {
    std::function<void()> then;
    {
        MutexLock guard(lock_);
        // The callback is taken under the lock and run outside it.
        then = std::exchange(thenEnded_, nullptr);
    }
    if (end() && then) then();
    {
        MutexLock guard(lock_);
        // writing_ stays true from takeBatch until after then has run, so waitUntilWritten cannot
        // return before the callback.
        writing_ = false;
    }
    written_.notify_all();
}

void DesktopOutgoingQueue::serve() {
    std::vector<Piece> batch;
    while (takeBatch(batch)) {
        try {
            writeBatch(batch);
        } catch (const std::exception& error) {
            // A failure returns without endAsRequested, so a requested end's callback is never
            // called.
            if (end() && callbacks_.onFailure) callbacks_.onFailure(error);
            {
                MutexLock guard(lock_);
                writing_ = false;
                writingBytes_ = 0;
            }
            written_.notify_all();
            return;
        }
        finishedWrite(batch);
    }
    endAsRequested();
}

bool DesktopOutgoingQueue::takeBatch(std::vector<Piece>& batch) {
    batch.clear();
    MutexLock guard(lock_);
    // Reaching here means the last batch is done, which frees its bytes for waitForRoom and
    // waitUntilWritten.
    writing_ = false;
    writingBytes_ = 0;
    written_.notify_all();
    room_.notify_all();
    while (pieces_.empty() && !ended_ && !endRequested_) queued_.wait(lock_);
    if (ended_) return false;
    // A requested end keeps the writer busy until its callback has run.
    writing_ = true;
    // With an end requested and nothing left, the writer returns false while still marked writing;
    // endAsRequested clears the mark.
    if (pieces_.empty()) return false;
    // The first piece is always taken, whatever its size. After 200 KiB, a 100 KiB piece would
    // pass 256 KiB and waits for the next batch; a lone 300 KiB piece goes alone.
    while (!pieces_.empty() &&
           (batch.empty() || writingBytes_ + pieces_.front().size() <= batchBytes)) {
        writingBytes_ += pieces_.front().size();
        takeFront(batch);
    }
    return true;
}

void DesktopOutgoingQueue::takeFront(std::vector<Piece>& batch) {
    auto& piece = pieces_.front();
    if (piece.catchUp.kind == DesktopCatchUp::Kind::latest) {
        // After a seal a later piece of the key may stand in the table.
        const auto found = latest_.find(piece.catchUp.key);
        // The entry is erased only if it points at this node, since after a seal it may point at a
        // later piece of the key.
        if (found != latest_.end() && found->second == pieces_.begin()) latest_.erase(found);
    }
    bytes_ -= piece.size();
    if (piece.catchUp.kind == DesktopCatchUp::Kind::end) endBytes_ -= piece.size();
    batch.push_back(std::move(piece));
    pieces_.pop_front();
}

// Small pieces are copied into gathered_, which is flushed before each large piece to keep the
// order. For sizes 10, 100 000 and 5, the writes are 10, then 100 000, then 5.
void DesktopOutgoingQueue::writeBatch(const std::vector<Piece>& batch) {
    gathered_.clear();
    for (const auto& piece : batch) {
        const auto bytes = piece.unwritten();
        if (bytes.size() < ownWriteBytes) {
            gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
            continue;
        }
        if (!gathered_.empty()) writeSliced(gathered_);
        gathered_.clear();
        writeSliced(bytes);
    }
    if (!gathered_.empty()) writeSliced(gathered_);
}

void DesktopOutgoingQueue::writeSliced(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // With the default SIZE_MAX, a whole span goes in one write.
        const auto slice = bytes.first(std::min(bytes.size(), limits_.writeSlice));
        write_(slice);
        noteProgress();
        bytes = bytes.subspan(slice.size());
    }
}

DesktopOutgoingQueue::Bytes DesktopOutgoingQueue::takeBuffer() {
    MutexLock guard(lock_);
    // From now on keepBuffer keeps written buffers; before this call it returns each one to be
    // freed.
    buffersTaken_ = true;
    return std::exchange(spare_, Bytes());
}

DesktopOutgoingQueue::Bytes DesktopOutgoingQueue::keepBuffer(Bytes buffer) {
    // The largest buffer up to keptBufferBytes is kept; clear keeps its capacity. Whichever buffer
    // loses is returned for the caller to free.
    if (!buffersTaken_ || buffer.capacity() <= spare_.capacity() ||
        buffer.capacity() > keptBufferBytes)
        return buffer;
    buffer.clear();
    return std::exchange(spare_, std::move(buffer));
}

void DesktopOutgoingQueue::finishedWrite(std::vector<Piece>& batch) {
    std::uint64_t caughtUp = 0;
    {
        MutexLock guard(lock_);
        for (auto& piece : batch) piece.bytes = keepBuffer(std::move(piece.bytes));
        // The reader counts as caught up only when the queue is back below its bound.
        if (bytes_ < limits_.bound) caughtUp = std::exchange(behind_, 0);
    }
    if (caughtUp > 0)
        KavriLog::info("host", reader_ + " caught up; " + std::to_string(caughtUp) +
                                   " events were left out or replaced by later ones meanwhile");
}

bool DesktopOutgoingQueue::waitUntilWritten(Clock::duration timeout) {
    // The deadline is fixed once, so spurious wakeups cannot stretch the wait.
    const auto deadline = Clock::now() + timeout;
    MutexLock guard(lock_);
    // A writer that failed, or ends as requested, is done once its callback has run.
    while (writing_ || !pieces_.empty() || (endRequested_ && !ended_)) {
        if (written_.wait_until(lock_, deadline) == std::cv_status::timeout) return false;
    }
    return true;
}

bool DesktopOutgoingQueue::waitForRoom(std::size_t bytes) {
    MutexLock guard(lock_);
    for (;;) {
        if (ended_) return false;
        const std::size_t waiting = bytes_ + writingBytes_;
        // Bytes being written count too. When nothing waits, a piece larger than the bound still
        // goes. With bound 100, 6 being written and 81 queued, 10 more bytes fit (97).
        if (waiting == 0 || waiting + bytes <= limits_.bound) return true;
        room_.wait(lock_);
    }
}

std::size_t DesktopOutgoingQueue::queuedBytes() const {
    MutexLock guard(lock_);
    return bytes_;
}

std::uint64_t DesktopOutgoingQueue::leftOut() const {
    MutexLock guard(lock_);
    return leftOut_;
}

bool DesktopOutgoingQueue::isEnded() const {
    MutexLock guard(lock_);
    return ended_;
}

}  // namespace kavri
