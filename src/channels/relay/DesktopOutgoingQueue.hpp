#pragma once
// The way out to a reader that may fall behind (a relay peer, the interface reading kavri's
// output): a queue bounded in bytes and the named writer thread that drains it. A sender hands
// its piece (a frame, a line) over and goes on: push never waits on the reader, and no lock is
// held while the writer writes.
//
// Up to the bound every piece is kept, in order. Beyond it a piece is kept only as far as a
// reader needs it to catch up (its DesktopCatchUp): a "latest" piece takes the place of the
// queued piece of its key (the earlier one is dropped and the new one goes last, so the reader
// hears each key's latest in the order of the latest changes); an "end" is kept while the ends
// kept beyond the bound take less than their allowance; a "moment" is left out; "always" is
// always kept. A kept "always" piece (a reply, a call) seals what is queued before it: nothing
// before it is replaced, so no reply overtakes an event sent before it. What is left out is
// counted; the first piece left out while the reader is behind and the count once it has caught up
// are logged (area "host").
//
// A write that fails ends the queue: the writer logs "frame not sent" with the error once, drops
// what is queued and calls onFailure. With a stall limit, a queue at or beyond its bound (or,
// where the limits say so, one where anything waits) whose reader has taken nothing for that
// long ends the same way (logged once) and calls onStall. After the end, push refuses every
// piece.
//
// Any thread may call push, close and the readings; the writer's callbacks run on the writer
// thread (onStall on the shared delayed scheduler's thread), never under the queue's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system/Mutex.hpp"

namespace kavri {

// What a piece is to a reader catching up.
struct DesktopCatchUp {
    enum class Kind {
        always,  // a reply, a call, a control message: never left out
        latest,  // a state or progress: the latest of its key is enough
        end,     // the end of a job or an install, a stream's end or error: kept while it fits
        moment,  // an event of a moment: left out when the reader is behind
    };
    Kind kind = Kind::always;
    // The key of a latest piece; empty for the other kinds.
    std::string key;

    static DesktopCatchUp always() { return {Kind::always, {}}; }
    static DesktopCatchUp latest(std::string key) { return {Kind::latest, std::move(key)}; }
    static DesktopCatchUp end() { return {Kind::end, {}}; }
    static DesktopCatchUp moment() { return {Kind::moment, {}}; }
};

class DesktopOutgoingQueue : public std::enable_shared_from_this<DesktopOutgoingQueue> {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;
    // Writes the bytes whole or throws; runs on the writer thread only.
    using Write = std::function<void(std::span<const std::uint8_t> bytes)>;
    // Writes what the reader takes at once without waiting and answers how many bytes that
    // was; never throws (a failure is left for Write to meet). Runs under the queue's lock.
    using WriteWithoutWaiting = std::function<std::size_t(std::span<const std::uint8_t> bytes)>;
    // Classifies a piece; asked only while the queue is at or beyond its bound.
    using Classify = std::function<DesktopCatchUp()>;

    struct Limits {
        // Bytes queued up to which every piece is kept.
        std::size_t bound = 4 * 1024 * 1024;
        // What the ends kept beyond the bound may take.
        std::size_t endAllowance = 4 * 1024 * 1024;
        // How long a queue at its bound may wait on a reader that takes nothing; none waits
        // forever.
        std::optional<Clock::duration> stallLimit = std::chrono::seconds(30);
        // Whether the stall limit holds whenever anything waits, not only at the bound.
        bool stallBelowBound = false;
        // The most bytes handed to one write: what the reader has taken is known only between
        // writes, so a slow reader that still reads is told from one that stopped.
        std::size_t writeSlice = SIZE_MAX;
    };

    struct Callbacks {
        // A write failed (the queue has ended); the owner logs it.
        std::function<void(const std::exception& error)> onFailure;
        // The reader read nothing for the stall limit while the queue stood at its bound (the
        // queue has ended); the owner logs it.
        std::function<void()> onStall;
    };

    // Starts the writer thread (name cut to 15 bytes); reader names the reader in log lines
    // ("the relay peer"). With writeWithoutWaiting, a piece pushed while nothing waits and the
    // writer is idle is first offered to the reader on the pushing thread, so that a reader who
    // keeps up gets it without a thread switch. Throws std::system_error when no thread can
    // start.
    static std::shared_ptr<DesktopOutgoingQueue> start(
        std::string threadName, std::string reader, Write write, Limits limits,
        Callbacks callbacks = {}, WriteWithoutWaiting writeWithoutWaiting = {});

    // Hands the piece over: false (nothing logged) once the queue has ended. classify is
    // called at most once, on this thread, under the queue's lock (it must not call back), and
    // only when the queue is at or beyond its bound.
    bool push(Bytes piece, const Classify& classify);
    // Ends the queue: what is queued is dropped and the writer stops after its current write.
    void close();
    // Ends the queue once the writer has written every piece pushed before this call, then
    // calls then on the writer thread; push refuses every piece from now on. A failed write, a
    // stall or close() ends it first as ever, and then is dropped uncalled; so is a later call's.
    void endOnceWritten(std::function<void()> then);
    // An empty buffer for the next piece: the largest buffer of a piece written since the last
    // call (up to keptBufferBytes), or a new one. A sender of large pieces thus writes each into
    // memory already in use rather than into fresh pages. A queue keeps written buffers only
    // once this has been called. Any thread.
    Bytes takeBuffer();
    static constexpr std::size_t keptBufferBytes = 4 * 1024 * 1024;

    // Waits until the writer has written everything pushed so far, or has ended (its failure
    // callback or endOnceWritten's then run), at most for the timeout; answers whether it has.
    // Not on the writer thread.
    bool waitUntilWritten(Clock::duration timeout);
    // Waits until a piece of the given size fits within the bound beside what is queued and
    // being written (at once when nothing is), so that a sender of many large pieces keeps no
    // more than the bound waiting; false once the queue has ended. Not on the writer thread.
    bool waitForRoom(std::size_t bytes);

    // Bytes queued and not yet taken by the writer.
    std::size_t queuedBytes() const;
    // Pieces left out or replaced since the start.
    std::uint64_t leftOut() const;
    bool isEnded() const;

    ~DesktopOutgoingQueue();

  private:
    struct Piece {
        Bytes bytes;
        DesktopCatchUp catchUp;
        // Bytes at the front already written (a piece the reader took in part at once).
        std::size_t written = 0;

        std::size_t size() const noexcept { return bytes.size() - written; }
        std::span<const std::uint8_t> unwritten() const noexcept {
            return std::span(bytes).subspan(written);
        }
    };
    using Pieces = std::list<Piece>;

    DesktopOutgoingQueue(std::string reader, Write write, Limits limits, Callbacks callbacks,
                         WriteWithoutWaiting writeWithoutWaiting);
    // Writes as much of the piece as the reader takes at once when nothing waits before it;
    // answers how many bytes went.
    std::size_t writtenAtOnce(const Bytes& piece) REQUIRES(lock_);
    void serve();
    // Waits for pieces and moves a batch of them into batch; false once the queue has ended.
    bool takeBatch(std::vector<Piece>& batch);
    void writeBatch(const std::vector<Piece>& batch);
    // Writes the bytes in slices of at most limits_.writeSlice, counting each as progress.
    void writeSliced(std::span<const std::uint8_t> bytes);
    void finishedWrite(std::vector<Piece>& batch);
    // Keeps the buffer for takeBuffer when it is larger than the one kept; answers the buffer
    // to free (outside the lock).
    Bytes keepBuffer(Bytes buffer) REQUIRES(lock_);
    // Keeps a piece that arrives while the queue is at or beyond its bound, or leaves it out.
    void keepBehind(Piece piece) REQUIRES(lock_);
    void append(Piece piece) REQUIRES(lock_);
    void leaveOut() REQUIRES(lock_);
    void takeFront(std::vector<Piece>& batch) REQUIRES(lock_);
    // Watches for a stall from now, unless watched already.
    void watchForStall() REQUIRES(lock_);
    void scheduleStallCheck(Clock::duration after) REQUIRES(lock_);
    // Whether the stall limit counts now.
    bool mayStall() const REQUIRES(lock_);
    void checkStall();
    void noteProgress() noexcept;
    // Ends the queue once; answers whether this call ended it.
    bool end();
    // The writer's last step once endOnceWritten's pieces are written.
    void endAsRequested();

    const std::string reader_;
    const Write write_;
    const WriteWithoutWaiting writeWithoutWaiting_;
    const Limits limits_;
    const Callbacks callbacks_;
    mutable Mutex lock_;
    std::condition_variable_any queued_;   // the writer waits for pieces
    std::condition_variable_any written_;  // waitUntilWritten waits for the writer
    std::condition_variable_any room_;     // waitForRoom waits for the writer
    Pieces pieces_ GUARDED_BY(lock_);
    // The queued latest pieces after the last seal, by key.
    std::unordered_map<std::string, Pieces::iterator> latest_ GUARDED_BY(lock_);
    std::size_t bytes_ GUARDED_BY(lock_) = 0;
    // The bytes of the queued ends kept beyond the bound.
    std::size_t endBytes_ GUARDED_BY(lock_) = 0;
    std::uint64_t leftOut_ GUARDED_BY(lock_) = 0;
    // Pieces left out since the reader last caught up.
    std::uint64_t behind_ GUARDED_BY(lock_) = 0;
    // When the reader last took something (a write or a slice finished, a piece taken at once),
    // on the steady clock: what the stall watch measures from.
    std::atomic<Clock::rep> lastProgress_ = 0;
    // When the stall watch began: the reader is not blamed for the time before anything waited.
    Clock::time_point watchedSince_ GUARDED_BY(lock_);
    // Whether the writer holds a batch it has not finished writing, and its bytes.
    bool writing_ GUARDED_BY(lock_) = false;
    std::size_t writingBytes_ GUARDED_BY(lock_) = 0;
    bool stallWatched_ GUARDED_BY(lock_) = false;
    bool ended_ GUARDED_BY(lock_) = false;
    // Set by endOnceWritten: the writer ends the queue once nothing is left, then calls it.
    bool endRequested_ GUARDED_BY(lock_) = false;
    std::function<void()> thenEnded_ GUARDED_BY(lock_);
    // A written piece's buffer, emptied, for takeBuffer, and whether it was ever called.
    Bytes spare_ GUARDED_BY(lock_);
    bool buffersTaken_ GUARDED_BY(lock_) = false;
    // The writer's buffer for small pieces written together, kept between batches.
    Bytes gathered_;
};

}  // namespace kavri
