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
    threadName.resize(std::min(threadName.size(), threadNameBytes));
    std::thread([queue, threadName] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        queue->serve();
    }).detach();
    return queue;
}

DesktopOutgoingQueue::~DesktopOutgoingQueue() = default;

bool DesktopOutgoingQueue::push(Bytes piece, const Classify& classify) {
    bool fellBehind = false;
    {
        MutexLock guard(lock_);
        if (ended_) return false;
        if (writtenAtOnce(piece)) return true;
        if (bytes_ < limits_.bound) {
            append(Piece{std::move(piece), DesktopCatchUp::always()});
        } else {
            const auto before = behind_;
            keepBehind(Piece{std::move(piece), classify()});
            fellBehind = before == 0 && behind_ > 0;
        }
        if (bytes_ >= limits_.bound) watchForStall();
    }
    queued_.notify_one();
    if (fellBehind)
        KavriLog::warning("host", reader_ +
                                      " falls behind: what it can do without is left out "
                                      "until it catches up");
    return true;
}

bool DesktopOutgoingQueue::writtenAtOnce(Bytes& piece) {
    if (!writeWithoutWaiting_ || writing_ || !pieces_.empty()) return false;
    const auto written = writeWithoutWaiting_(piece);
    if (written == 0) return false;
    ++writesDone_;
    if (written == piece.size()) return true;
    // The rest waits as a piece of its own: the bytes before it are out.
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(written));
    return false;
}

void DesktopOutgoingQueue::keepBehind(Piece piece) {
    switch (piece.catchUp.kind) {
        case DesktopCatchUp::Kind::always:
            return append(std::move(piece));
        case DesktopCatchUp::Kind::latest:
            if (const auto earlier = latest_.find(piece.catchUp.key); earlier != latest_.end()) {
                bytes_ -= earlier->second->bytes.size();
                pieces_.erase(earlier->second);
                latest_.erase(earlier);
                leaveOut();
            }
            return append(std::move(piece));
        case DesktopCatchUp::Kind::end:
            if (endBytes_ + piece.bytes.size() > limits_.endAllowance) return leaveOut();
            endBytes_ += piece.bytes.size();
            return append(std::move(piece));
        case DesktopCatchUp::Kind::moment:
            return leaveOut();
    }
}

void DesktopOutgoingQueue::append(Piece piece) {
    bytes_ += piece.bytes.size();
    const auto kind = piece.catchUp.kind;
    auto key = piece.catchUp.key;
    pieces_.push_back(std::move(piece));
    if (kind == DesktopCatchUp::Kind::always) latest_.clear();
    if (kind == DesktopCatchUp::Kind::latest) latest_[std::move(key)] = std::prev(pieces_.end());
}

void DesktopOutgoingQueue::leaveOut() {
    ++leftOut_;
    ++behind_;
}

void DesktopOutgoingQueue::watchForStall() {
    if (!limits_.stallLimit || stallWatched_) return;
    stallWatched_ = true;
    std::weak_ptr<DesktopOutgoingQueue> weak = weak_from_this();
    DelayedScheduler::shared().after(*limits_.stallLimit, [weak, writes = writesDone_] {
        if (auto queue = weak.lock()) queue->checkStall(writes);
    });
}

void DesktopOutgoingQueue::checkStall(std::uint64_t writesBefore) {
    {
        MutexLock guard(lock_);
        stallWatched_ = false;
        if (ended_ || bytes_ < limits_.bound) return;
        if (writesDone_ != writesBefore) return watchForStall();
    }
    if (end() && callbacks_.onStall) callbacks_.onStall();
}

bool DesktopOutgoingQueue::end() {
    {
        MutexLock guard(lock_);
        if (ended_) return false;
        ended_ = true;
        pieces_.clear();
        latest_.clear();
        bytes_ = endBytes_ = 0;
    }
    queued_.notify_all();
    written_.notify_all();
    return true;
}

void DesktopOutgoingQueue::close() {
    end();
}

void DesktopOutgoingQueue::serve() {
    std::vector<Bytes> batch;
    while (takeBatch(batch)) {
        try {
            writeBatch(batch);
        } catch (const std::exception& error) {
            if (end() && callbacks_.onFailure) callbacks_.onFailure(error);
            {
                MutexLock guard(lock_);
                writing_ = false;
            }
            written_.notify_all();
            return;
        }
        finishedWrite();
    }
}

bool DesktopOutgoingQueue::takeBatch(std::vector<Bytes>& batch) {
    batch.clear();
    MutexLock guard(lock_);
    writing_ = false;
    written_.notify_all();
    while (pieces_.empty() && !ended_) queued_.wait(lock_);
    if (ended_) return false;
    writing_ = true;
    std::size_t taken = 0;
    while (!pieces_.empty() &&
           (batch.empty() || taken + pieces_.front().bytes.size() <= batchBytes)) {
        taken += pieces_.front().bytes.size();
        takeFront(batch);
    }
    return true;
}

void DesktopOutgoingQueue::takeFront(std::vector<Bytes>& batch) {
    auto& piece = pieces_.front();
    if (piece.catchUp.kind == DesktopCatchUp::Kind::latest) {
        // After a seal a later piece of the key may stand in the table.
        const auto found = latest_.find(piece.catchUp.key);
        if (found != latest_.end() && found->second == pieces_.begin()) latest_.erase(found);
    }
    bytes_ -= piece.bytes.size();
    if (piece.catchUp.kind == DesktopCatchUp::Kind::end) endBytes_ -= piece.bytes.size();
    batch.push_back(std::move(piece.bytes));
    pieces_.pop_front();
}

void DesktopOutgoingQueue::writeBatch(std::vector<Bytes>& batch) {
    gathered_.clear();
    for (const auto& piece : batch) {
        if (piece.size() < ownWriteBytes) {
            gathered_.insert(gathered_.end(), piece.begin(), piece.end());
            continue;
        }
        if (!gathered_.empty()) write_(gathered_);
        gathered_.clear();
        write_(piece);
    }
    if (!gathered_.empty()) write_(gathered_);
}

void DesktopOutgoingQueue::finishedWrite() {
    std::uint64_t caughtUp = 0;
    {
        MutexLock guard(lock_);
        ++writesDone_;
        if (bytes_ < limits_.bound) caughtUp = std::exchange(behind_, 0);
    }
    if (caughtUp > 0)
        KavriLog::info("host", reader_ + " caught up; " + std::to_string(caughtUp) +
                                   " events were left out or replaced by later ones meanwhile");
}

bool DesktopOutgoingQueue::waitUntilWritten(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    MutexLock guard(lock_);
    // A writer that failed is done once its callback has run.
    while (writing_ || !pieces_.empty()) {
        if (written_.wait_until(lock_, deadline) == std::cv_status::timeout) return false;
    }
    return true;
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
