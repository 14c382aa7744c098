#include "channels/relay/DesktopOutgoingQueue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/SystemError.hpp"

namespace kavri::desktopoutgoingqueuetest {
namespace {

using namespace std::chrono_literals;
using Kind = DesktopCatchUp::Kind;

// Only a hang runs into it.
constexpr auto patience = 30s;

// The reader: takes what the writer writes, as lines, but only while it is open; a closed
// reader holds the writer inside its write until opened.
class GatedReader {
  public:
    void write(std::span<const std::uint8_t> bytes) {
        std::unique_lock guard(lock_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return open_ || failing_; });
        if (failing_) throw SystemError("write to a stream", EPIPE);
        text_.append(bytes.begin(), bytes.end());
        changed_.notify_all();
    }
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void fail() {
        std::lock_guard guard(lock_);
        failing_ = true;
        changed_.notify_all();
    }
    // Waits until the writer is inside its first write.
    bool awaitWriter() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return entered_ > 0; });
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        std::vector<std::string> split;
        std::size_t start = 0;
        for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
            split.push_back(text_.substr(start, end - start));
        return split;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    bool failing_ = false;
    int entered_ = 0;
    std::string text_;
};

DesktopOutgoingQueue::Bytes line(const std::string& text) {
    const std::string withEnd = text + "\n";
    return {withEnd.begin(), withEnd.end()};
}

class DesktopOutgoingQueueTest : public ::testing::Test {
  protected:
    // Every writer is out of the reader before the reader goes: its write fails, and the queue
    // ends.
    void TearDown() override {
        reader.fail();
        for (const auto& queue : queues) {
            queue->close();
            EXPECT_TRUE(queue->waitUntilWritten(patience));
        }
    }

    // A queue over the reader whose writer is held in its write of "first".
    std::shared_ptr<DesktopOutgoingQueue> heldQueue(DesktopOutgoingQueue::Limits limits) {
        auto queue = DesktopOutgoingQueue::start(
            "test writer", "the test reader",
            [this](std::span<const std::uint8_t> bytes) { reader.write(bytes); }, limits,
            {[this](const std::exception&) { ++failures; }, [this] { ++stalls; }});
        queues.push_back(queue);
        EXPECT_TRUE(queue->push(line("first"), [] { return DesktopCatchUp::always(); }));
        EXPECT_TRUE(reader.awaitWriter());
        return queue;
    }

    // Pushes a piece of the kind and key, answering whether it was taken.
    static bool push(DesktopOutgoingQueue& queue, const std::string& text, DesktopCatchUp catchUp) {
        return queue.push(line(text), [catchUp] { return catchUp; });
    }

    testing::CapturedLog capturedLog;
    GatedReader reader;
    std::vector<std::shared_ptr<DesktopOutgoingQueue>> queues;
    std::atomic<int> failures = 0;
    std::atomic<int> stalls = 0;
};

TEST_F(DesktopOutgoingQueueTest, UpToTheBoundEveryPieceIsKeptInOrder) {
    const auto queue = heldQueue({1'000, 0, std::nullopt});
    for (int index = 0; index < 50; ++index)
        push(*queue, "moment " + std::to_string(index), DesktopCatchUp::moment());
    reader.open();
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    const auto lines = reader.lines();
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines.back(), "moment 49");
    EXPECT_EQ(queue->leftOut(), 0u);
    queue->close();
}

// Beyond the bound a reader that catches up hears each key's latest in the order of the latest
// changes, every end that fits and every reply; a reply seals what came before it.
TEST_F(DesktopOutgoingQueueTest, BeyondTheBoundOnlyWhatTheReaderNeedsToCatchUpIsKept) {
    const auto queue = heldQueue({24, 6, std::nullopt});
    push(*queue, "fill the bound up", DesktopCatchUp::latest("state"));  // 18 bytes
    push(*queue, "state 1", DesktopCatchUp::latest("state"));            // beyond the bound now
    push(*queue, "job 1", DesktopCatchUp::latest("job"));
    push(*queue, "moment", DesktopCatchUp::moment());
    push(*queue, "state 2", DesktopCatchUp::latest("state"));
    push(*queue, "job 2", DesktopCatchUp::latest("job"));
    push(*queue, "reply", DesktopCatchUp::always());
    push(*queue, "state 3", DesktopCatchUp::latest("state"));
    push(*queue, "end 1", DesktopCatchUp::end());
    push(*queue, "state 4", DesktopCatchUp::latest("state"));
    push(*queue, "end 2", DesktopCatchUp::end());  // beyond the ends' allowance
    push(*queue, "job 3", DesktopCatchUp::latest("job"));
    reader.open();
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    // Below the bound nothing was asked or replaced; job 2 stayed before the reply.
    EXPECT_EQ(reader.lines(),
              (std::vector<std::string>{"first", "fill the bound up", "state 1", "state 2", "job 2",
                                        "reply", "end 1", "state 4", "job 3"}));
    // The moment, job 1, state 3 and end 2.
    EXPECT_EQ(queue->leftOut(), 4u);
    EXPECT_EQ(capturedLog.count("host: the test reader falls behind"), 1u);
    EXPECT_EQ(capturedLog.count("host: the test reader caught up; 4 events"), 1u);
    queue->close();
}

// A reader that never reads: every push returns, and what waits stays at the bound.
TEST_F(DesktopOutgoingQueueTest, AReaderThatNeverReadsKeepsTheQueueAtItsBound) {
    const auto queue = heldQueue({4'096, 1'024, std::nullopt});
    const std::string text(90, 'x');
    for (int index = 0; index < 20'000; ++index) {
        const DesktopCatchUp kinds[] = {DesktopCatchUp::latest("job " + std::to_string(index % 7)),
                                        DesktopCatchUp::end(), DesktopCatchUp::moment()};
        ASSERT_TRUE(push(*queue, text, kinds[index % 3]));
    }
    // The bound with the piece that crossed it, the ends' allowance and one latest piece of
    // each key.
    EXPECT_LE(queue->queuedBytes(), 4'096u + 91u + 1'024u + 7 * 91u);
}

TEST_F(DesktopOutgoingQueueTest, AStalledReaderEndsTheQueueAfterTheStallLimit) {
    const auto queue = heldQueue({100, 0, 50ms});
    while (queue->queuedBytes() < 100) push(*queue, "filler", DesktopCatchUp::always());
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (stalls == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);  // the check runs on the shared scheduler
    EXPECT_EQ(stalls, 1);
    EXPECT_TRUE(queue->isEnded());
    EXPECT_FALSE(push(*queue, "later", DesktopCatchUp::always()));
    EXPECT_EQ(queue->queuedBytes(), 0u);
}

// A reader that reads slowly is no stalled reader: its queue goes on.
TEST_F(DesktopOutgoingQueueTest, AQueueBelowItsBoundNeverStalls) {
    const auto queue = heldQueue({1'000, 0, 10ms});
    push(*queue, "waiting", DesktopCatchUp::always());
    std::this_thread::sleep_for(100ms);  // ten stall limits
    EXPECT_FALSE(queue->isEnded());
    reader.open();
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    EXPECT_EQ(reader.lines(), (std::vector<std::string>{"first", "waiting"}));
    EXPECT_EQ(stalls, 0);
    queue->close();
}

// Where the limits say so, a reader that takes nothing while anything waits is stalled,
// however little waits.
TEST_F(DesktopOutgoingQueueTest, BelowTheBoundAReaderThatTakesNothingStallsWhereTheLimitsSaySo) {
    DesktopOutgoingQueue::Limits limits{1'000, 0, 50ms};
    limits.stallBelowBound = true;
    const auto queue = heldQueue(limits);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (stalls == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stalls, 1);
    EXPECT_TRUE(queue->isEnded());
}

// A sender of large pieces keeps no more than the bound waiting: it waits for room until the
// reader has taken enough, and is let go when the queue ends.
TEST_F(DesktopOutgoingQueueTest, WaitingForRoomLastsUntilTheReaderTakesEnoughOrTheQueueEnds) {
    const auto queue = heldQueue({100, 0, std::nullopt});
    const auto ending = heldQueue({10, 0, std::nullopt});
    auto refused = std::async(std::launch::async, [&] { return ending->waitForRoom(50); });
    ending->close();
    EXPECT_FALSE(refused.get());

    push(*queue, std::string(80, 'a'), DesktopCatchUp::always());
    EXPECT_TRUE(queue->waitForRoom(10));  // 6 + 81 + 10 bytes fit
    auto waiting = std::async(std::launch::async, [&] { return queue->waitForRoom(50); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    reader.open();
    EXPECT_TRUE(waiting.get());
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    EXPECT_TRUE(queue->waitForRoom(1'000));  // nothing waits: any piece goes
}

TEST_F(DesktopOutgoingQueueTest, AFailedWriteEndsTheQueueOnce) {
    const auto queue = heldQueue({1'000, 0, std::nullopt});
    push(*queue, "queued", DesktopCatchUp::always());
    reader.fail();
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(queue->isEnded());
    EXPECT_FALSE(push(*queue, "later", DesktopCatchUp::always()));
    EXPECT_TRUE(reader.lines().empty());
}

// An end once written lets the writer finish what was pushed before it, refuses what comes
// after, and then runs its callback on the writer thread, after the last write.
TEST_F(DesktopOutgoingQueueTest, AnEndOnceWrittenComesAfterEveryPiecePushedBeforeIt) {
    const auto queue = heldQueue({1'000, 0, std::nullopt});
    push(*queue, "queued", DesktopCatchUp::always());
    std::vector<std::string> linesAtTheEnd;
    std::thread::id endedOn;
    queue->endOnceWritten([&] {
        linesAtTheEnd = reader.lines();
        endedOn = std::this_thread::get_id();
    });
    EXPECT_FALSE(push(*queue, "later", DesktopCatchUp::always()));
    EXPECT_FALSE(queue->isEnded());
    reader.open();
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    EXPECT_TRUE(queue->isEnded());
    EXPECT_EQ(linesAtTheEnd, (std::vector<std::string>{"first", "queued"}));
    EXPECT_NE(endedOn, std::thread::id());
    EXPECT_NE(endedOn, std::this_thread::get_id());
    EXPECT_EQ(failures, 0);
}

// A reader that reads nothing holds an end once written no longer than the stall limit.
TEST_F(DesktopOutgoingQueueTest, AStalledReaderEndsTheQueueBeforeItsEndOnceWritten) {
    const auto queue = heldQueue({100, 0, 50ms});
    while (queue->queuedBytes() < 100) push(*queue, "filler", DesktopCatchUp::always());
    std::atomic<bool> thenRan = false;
    queue->endOnceWritten([&] { thenRan = true; });
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (stalls == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);  // the check runs on the shared scheduler
    EXPECT_EQ(stalls, 1);
    EXPECT_TRUE(queue->isEnded());
    reader.fail();
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    EXPECT_FALSE(thenRan);
}

// A piece the reader takes in part at once is finished by the writer from where it stopped, and
// a buffer handed out for the next piece never holds a piece still to be written: the reader gets
// every byte once, in order, whether the queue drains between pushes or not.
TEST(DesktopOutgoingQueueBuffersTest, PartlyTakenPiecesAndReusedBuffersArriveWhole) {
    std::mutex lock;
    std::string received;
    std::atomic<std::size_t> takenAtOnce = 0;
    const auto queue = DesktopOutgoingQueue::start(
        "test writer", "the test reader",
        [&](std::span<const std::uint8_t> bytes) {
            std::lock_guard guard(lock);
            received.append(bytes.begin(), bytes.end());
        },
        {}, {},
        [&](std::span<const std::uint8_t> bytes) {
            const auto count = std::min(takenAtOnce.load(), bytes.size());
            std::lock_guard guard(lock);
            received.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
            return count;
        });
    struct Case {
        std::size_t size;
        std::size_t atOnce;
    };
    // Small pieces are gathered into one write, from 64 KiB on each is written on its own.
    const Case cases[] = {{10, 0},           {10, 4},      {10, 10},           {100'000, 1},
                          {100'000, 70'000}, {300'000, 0}, {100'000, 100'000}, {5, 2}};
    std::string expected;
    for (const bool drained : {true, false}) {
        for (const auto& c : cases) {
            auto piece = queue->takeBuffer();
            EXPECT_TRUE(piece.empty());
            for (std::size_t i = 0; i < c.size; ++i)
                piece.push_back(static_cast<std::uint8_t>('a' + (expected.size() + i) % 26));
            expected.append(piece.begin(), piece.end());
            takenAtOnce = c.atOnce;
            EXPECT_TRUE(queue->push(std::move(piece), [] { return DesktopCatchUp::always(); }));
            if (drained) {
                ASSERT_TRUE(queue->waitUntilWritten(patience));
            }
        }
    }
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    std::lock_guard guard(lock);
    EXPECT_EQ(received, expected);
    queue->close();
}

// A piece that went out in part must go out whole, whatever the catch-up rules would leave out:
// here a queue with no room at all, whose later moment is left out whole.
TEST(DesktopOutgoingQueueBuffersTest, TheRestOfAPieceWrittenInPartIsNeverLeftOut) {
    std::mutex lock;
    std::string received;
    const auto queue = DesktopOutgoingQueue::start(
        "test writer", "the test reader",
        [&](std::span<const std::uint8_t> bytes) {
            std::lock_guard guard(lock);
            received.append(bytes.begin(), bytes.end());
        },
        {0, 0, std::nullopt}, {},
        [&](std::span<const std::uint8_t> bytes) {
            std::lock_guard guard(lock);
            if (!received.empty()) return std::size_t{0};
            received.append(bytes.begin(), bytes.begin() + 3);
            return std::size_t{3};
        });
    const std::string first = "first piece", second = "second piece";
    for (const auto& text : {first, second}) {
        EXPECT_TRUE(queue->push(DesktopOutgoingQueue::Bytes(text.begin(), text.end()),
                                [] { return DesktopCatchUp::moment(); }));
    }
    ASSERT_TRUE(queue->waitUntilWritten(patience));
    std::lock_guard guard(lock);
    EXPECT_EQ(received, first);
    queue->close();
}

}  // namespace
}  // namespace kavri::desktopoutgoingqueuetest
