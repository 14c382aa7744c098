/*
 * Exercises DesktopFileHandleStream over socket pairs and pipes, alone and beneath
 * DesktopRelayConnection, DesktopRelayClient and DesktopRelayHost. It covers framing across
 * arbitrary read boundaries, frames from concurrent senders, payload length limits, dropped and
 * refused messages, and how close(), end of file and a departed peer end the reader thread and
 * call onEnd. Inbox collects what arrives on delivery threads and lets the test thread wait with
 * hangBound as the limit. Receiver wraps one socket end in a started connection; on destruction it
 * closes the stream and waits for the reader thread to let go.
 */
#include "channels/relay/DesktopFileHandleStream.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayConnection.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/testing/SocketRelayPair.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::desktopfilehandlestreamtest {
namespace {

using namespace std::chrono_literals;
// Only to catch hangs: a 32 MB frame read at -O0 under the sanitizers on a busy machine takes
// tens of seconds.
constexpr auto hangBound = 150s;
using Bytes = DesktopRelayFrames::Bytes;

// Messages that arrive on a connection's delivery thread, and its end.
class Inbox {
  public:
    // Notifies after the lock is released, so a woken waiter can take the lock at once.
    void add(Json message) {
        {
            std::lock_guard guard(lock_);
            messages_.push_back(std::move(message));
        }
        changed_.notify_all();
    }
    void end() {
        {
            std::lock_guard guard(lock_);
            ++ends_;
        }
        changed_.notify_all();
    }
    // Waits until count messages have come; answers them.
    std::vector<Json> awaitMessages(std::size_t count) {
        std::unique_lock guard(lock_);
        // A timeout fails the expectation but still returns what has come, so later checks report
        // the gap; the result holds every message so far, not only the last count.
        EXPECT_TRUE(changed_.wait_for(guard, hangBound, [&] { return messages_.size() >= count; }));
        return messages_;
    }
    bool awaitEnd() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, hangBound, [&] { return ends_ > 0; });
    }
    int ends() {
        std::lock_guard guard(lock_);
        return ends_;
    }
    std::size_t count() {
        std::lock_guard guard(lock_);
        return messages_.size();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Json> messages_;
    int ends_ = 0;
};

// Waits until a weakly held object is gone; false when it outlives the hang bound.
template <typename Object>
bool awaitRelease(const std::weak_ptr<Object>& weak) {
    // Polls with yield, since nothing signals the release.
    const auto deadline = std::chrono::steady_clock::now() + hangBound;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return weak.expired();
}

// A started connection over one end of a socket, collecting what arrives.
struct Receiver {
    explicit Receiver(FileDescriptor socket)
        : stream(DesktopFileHandleStream::overSocket(std::move(socket), "test.receiver")),
          connection(std::make_shared<DesktopRelayConnection>(stream)) {
        // Only the message handler owns token, so readerAlive expires once that handler is
        // destroyed.
        auto token = std::make_shared<int>(0);
        readerAlive = token;
        connection->start([this, token](Json message) { inbox.add(std::move(message)); },
                          [this] { inbox.end(); });
    }
    ~Receiver() {
        stream->close();
        // The reader thread holds the message handler until it ends, which shutting the socket
        // down brings about even though the peer keeps its end open.
        EXPECT_TRUE(awaitRelease(readerAlive));
    }
    Inbox inbox;
    std::shared_ptr<DesktopFileHandleStream> stream;
    std::shared_ptr<DesktopRelayConnection> connection;
    std::weak_ptr<int> readerAlive;
};

Bytes frameOf(const std::string& text) {
    // One frame whose payload is the text's bytes.
    return DesktopRelayFrames::encode(Bytes(text.begin(), text.end()));
}

TEST(DesktopFileHandleStreamTest, EveryChunkBoundaryGivesTheSameFramesInOrder) {
    // Three small payloads; their frames, joined, make the run that is split at every offset.
    const std::vector<std::string> texts = {R"({"a":1})", R"({"b":[true,null]})", R"({"c":"x/y"})"};
    Bytes run;
    for (const auto& text : texts) {
        const Bytes frame = frameOf(text);
        run.insert(run.end(), frame.begin(), frame.end());
    }
    auto [near, far] = UnixSockets::pair();
    // Taken before far moves into Receiver; it refers to the receiver's socket, so FIONREAD on it
    // counts bytes the reader has not yet taken.
    const FileDescriptor watched = duplicateDescriptor(far);
    Receiver receiver(std::move(far));
    // The first piece is read alone, so the reader's chunk ends at that offset.
    const auto awaitDrained = [&] {
        const auto deadline = std::chrono::steady_clock::now() + hangBound;
        // Starts at 1 so that a failing ioctl leaves a nonzero count and fails the check.
        int waiting = 1;
        while (::ioctl(watched.get(), FIONREAD, &waiting) == 0 && waiting > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(waiting, 0);
    };
    std::size_t expected = 0;
    // cut runs from 0 to run.size() inclusive, so the first piece may be empty or the whole run;
    // each round sends all three frames once.
    for (std::size_t cut = 0; cut <= run.size(); ++cut) {
        sendAll(near, std::span(run).first(cut));
        awaitDrained();
        sendAll(near, std::span(run).subspan(cut));
        // Messages accumulate across rounds, so round k checks inbox positions 3k to 3k+2; round 0
        // checks 0 to 2, round 1 checks 3 to 5.
        expected += texts.size();
        const auto messages = receiver.inbox.awaitMessages(expected);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ASSERT_EQ(messages[expected - texts.size() + i], Json::parse(texts[i])) << cut;
        }
    }
    // No cut produced an extra or duplicated message.
    EXPECT_EQ(receiver.inbox.count(), expected);
}

TEST(DesktopFileHandleStreamTest, FramesFromManyThreadsNeverInterleave) {
    auto [near, far] = UnixSockets::pair();
    Receiver receiver(std::move(far));
    auto sender = std::make_shared<DesktopRelayConnection>(
        DesktopFileHandleStream::overSocket(std::move(near), "test.sender"));
    Inbox ignored;
    sender->start([&](Json) {}, [&] { ignored.end(); });
    // 8 threads of 50 frames each make 400 messages, each with its own t, i and fill.
    constexpr int threads = 8;
    constexpr int perThread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each frame carries 40,000 + t*1000 fill bytes of the letter 'a'+t; thread 7, for
            // example, sends 47,000 bytes of 'h'.
            for (int i = 0; i < perThread; ++i) {
                // Large enough that one frame takes several socket writes.
                EXPECT_TRUE(sender->send(Json::object(
                    {{"t", t}, {"i", i}, {"fill", std::string(40'000 + t * 1000, 'a' + t)}})));
            }
        });
    }
    for (auto& worker : workers) worker.join();
    const auto messages = receiver.inbox.awaitMessages(threads * perThread);
    // The next expected index for each thread: one thread's frames must arrive whole and in send
    // order, so an interleaved frame would break either i or fill.
    std::vector<int> next(threads, 0);
    for (const auto& message : messages) {
        const int t = message["t"].get<int>();
        EXPECT_EQ(message["i"].get<int>(), next[static_cast<std::size_t>(t)]++);
        EXPECT_EQ(message["fill"].get_ref<const std::string&>(),
                  std::string(40'000 + t * 1000, 'a' + t));
    }
    // Closing the sender ends its reader thread, which calls the onEnd that records into ignored.
    sender->close();
    EXPECT_TRUE(ignored.awaitEnd());
}

TEST(DesktopFileHandleStreamTest, LargestPayloadPassesAndABadLengthClosesBeforeAnyPayload) {
    testing::CapturedLog log;
    {
        auto [near, far] = UnixSockets::pair();
        Receiver receiver(std::move(far));
        const std::string prefix = R"({"p":")";
        // prefix is 6 bytes and the closing quote and brace are 2, so the text is exactly
        // maximumPayload bytes.
        const std::string text =
            prefix + std::string(DesktopRelayFrames::maximumPayload - prefix.size() - 2, 'x') +
            "\"}";
        // Written from another thread, since sendAll may wait for the receiver to drain a frame
        // larger than the socket buffer.
        std::thread writer([&, frame = frameOf(text)] { sendAll(near, frame); });
        const auto messages = receiver.inbox.awaitMessages(1);
        writer.join();
        EXPECT_EQ(messages.at(0)["p"].get_ref<const std::string&>().size(),
                  DesktopRelayFrames::maximumPayload - prefix.size() - 2);
    }
    // A zero length and one past the maximum must both be refused.
    for (const std::uint32_t length :
         {0u, static_cast<std::uint32_t>(DesktopRelayFrames::maximumPayload + 1)}) {
        auto [near, far] = UnixSockets::pair();
        Receiver receiver(std::move(far));
        // Only a length header is sent, as four bytes with the lowest first; no payload follows.
        sendAll(near, std::vector<std::uint8_t>{static_cast<std::uint8_t>(length),
                                                static_cast<std::uint8_t>(length >> 8),
                                                static_cast<std::uint8_t>(length >> 16),
                                                static_cast<std::uint8_t>(length >> 24)});
        EXPECT_TRUE(receiver.inbox.awaitEnd()) << length;
        std::array<std::uint8_t, 1> buffer{};
        EXPECT_EQ(readSome(near, buffer), 0u) << length;  // the receiver shut the socket down
        EXPECT_EQ(receiver.inbox.count(), 0u);
    }
    // One refusal is logged for each bad length.
    EXPECT_EQ(log.count("host: relay frame refused"), 2u);
}

TEST(DesktopFileHandleStreamTest, UnreadablePayloadsAreDroppedAndTheNextFrameArrives) {
    testing::CapturedLog log;
    auto [near, far] = UnixSockets::pair();
    Receiver receiver(std::move(far));
    // A JSON array, then text that is not JSON, then a valid object.
    for (const char* text : {"[1,2]", "not json", R"({"ok":true})"}) sendAll(near, frameOf(text));
    const auto messages = receiver.inbox.awaitMessages(1);
    EXPECT_EQ(messages.at(0), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(log.count("host: unreadable frame dropped"), 2u);
    // Dropped payloads do not end the connection.
    EXPECT_EQ(receiver.inbox.ends(), 0);
}

TEST(DesktopFileHandleStreamTest, UnwritableMessagesAreNotSent) {
    testing::CapturedLog log;
    auto [near, far] = UnixSockets::pair();
    Receiver receiver(std::move(far));
    // The sender is never started, yet send() still writes.
    DesktopRelayConnection sender(
        DesktopFileHandleStream::overSocket(std::move(near), "test.sender"));
    // A NaN number, a binary value and a top-level array are each refused; since the next message
    // arrives first, none of them left partial bytes.
    EXPECT_FALSE(sender.send(Json::object({{"n", std::nan("")}})));
    EXPECT_FALSE(sender.send(Json::object({{"b", Json::binary({1})}})));
    EXPECT_FALSE(sender.send(Json::array({1})));
    EXPECT_TRUE(sender.send(Json::object({{"after", 1}})));
    EXPECT_EQ(receiver.inbox.awaitMessages(1).at(0), Json::parse(R"({"after":1})"));
    EXPECT_EQ(log.count("host: frame not sent"), 3u);
    sender.close();
}

TEST(DesktopFileHandleStreamTest, CloseEndsTheReaderThreadEvenWhenThePeerNeverCloses) {
    auto [near, far] = UnixSockets::pair();
    int ends = 0;
    auto stream = DesktopFileHandleStream::overSocket(std::move(far), "test.close");
    std::promise<void> ended;
    stream->start([](std::span<const std::uint8_t>) {},
                  [&] {
                      ++ends;
                      ended.set_value();
                  });
    const std::weak_ptr<DesktopFileHandleStream> weak = stream;
    // No chunk is being delivered, so close() may end the stream itself; the second close() finds
    // the end already taken.
    stream->close();
    stream->close();
    EXPECT_EQ(ends, 1);
    // write() after close() throws SystemError (EPIPE).
    EXPECT_THROW(stream->write(Bytes{1}), SystemError);
    // Dropping this reference leaves the reader thread's as the last, released once the shutdown
    // ends its read.
    stream.reset();
    const auto deadline = std::chrono::steady_clock::now() + hangBound;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(weak.expired());  // the reader thread let go of the stream
    std::array<std::uint8_t, 1> buffer{};
    EXPECT_EQ(readSome(near, buffer), 0u);  // and the peer saw the end
}

TEST(DesktopFileHandleStreamTest, CloseDuringADeliveryEndsOnlyAfterItReturns) {
    auto [near, far] = UnixSockets::pair();
    auto stream = DesktopFileHandleStream::overSocket(std::move(far), "test.during");
    std::promise<void> delivering;
    std::promise<void> release;
    std::promise<void> ended;
    std::atomic<bool> returned = false;
    std::atomic<bool> endedBeforeReturn = false;
    stream->start(
        [&, released = release.get_future().share()](std::span<const std::uint8_t>) {
            delivering.set_value();
            released.wait();
            returned = true;
        },
        [&] {
            endedBeforeReturn = !returned;
            ended.set_value();
        });
    sendAll(near, Bytes{1});
    // The chunk is now being delivered, so delivering_ is 1 when close() runs.
    delivering.get_future().wait();
    // close() sees the delivery and returns without ending the stream.
    stream->close();
    // Once the delivery returns, endDelivery() sees the stream closed and the reader thread runs
    // onEnd.
    release.set_value();
    EXPECT_EQ(ended.get_future().wait_for(hangBound), std::future_status::ready);
    EXPECT_FALSE(endedBeforeReturn);
}

TEST(DesktopFileHandleStreamTest, PipeStreamEndsWhenTheOtherSideCloses) {
    // makePipe yields a reading end and a writing end; the stream reads from the first pipe and
    // writes into the second.
    auto [reading, peerWriting] = makePipe();
    auto [peerReading, writing] = makePipe();
    // A 25-byte name, cut to "a-rather-long-t" for the reader thread.
    auto stream = DesktopFileHandleStream::make(std::move(reading), std::move(writing),
                                                "a-rather-long-thread-name");
    std::promise<void> ended;
    std::vector<std::uint8_t> received;
    stream->start(
        [&](std::span<const std::uint8_t> chunk) {
            received.insert(received.end(), chunk.begin(), chunk.end());
        },
        [&] { ended.set_value(); });
    stream->write(Bytes{'h', 'i'});
    std::array<std::uint8_t, 2> buffer{};
    EXPECT_EQ(readSome(peerReading, buffer), 2u);
    sendAll(peerWriting, Bytes{'o', 'k'});
    // Closing the only writing end of the stream's reading pipe gives end of file, which ends the
    // reader thread.
    peerWriting.reset();
    EXPECT_EQ(ended.get_future().wait_for(hangBound), std::future_status::ready);
    // received is checked only after ended is ready, so the promise orders the reader thread's
    // writes to it before this check.
    EXPECT_EQ(received, (Bytes{'o', 'k'}));
    // The stream has already ended, so onEnd is not called again; close() still closes the writing
    // pipe.
    stream->close();
    EXPECT_EQ(readSome(peerReading, buffer), 0u);  // close() closed the writing end
}

TEST(DesktopFileHandleStreamTest,
     CallsFailWithTheirChannelsErrorWhenThePeerGoesAndALateAnswerIsLoggedOnce) {
    testing::CapturedLog log;
    testing::ScratchFolder folder;
    const FileDescriptor listener = UnixSockets::listen(folder / "relay.sock");
    auto client = DesktopRelayClient::make(DesktopFileHandleStream::overSocket(
        UnixSockets::connect(folder / "relay.sock"), "test.client"));
    FileDescriptor served = UnixSockets::accept(listener);

    std::mutex lock;
    std::vector<std::string> order;
    std::promise<void> done;
    client->start([&] {
        std::lock_guard guard(lock);
        order.push_back("end");
        done.set_value();
    });
    const auto record = [&](std::string what) {
        std::lock_guard guard(lock);
        order.push_back(std::move(what));
    };
    // Two calls on different channels, both still pending when the peer leaves.
    client->call("dk.ulvmarkhaven.kavri.desktop/recordings", "m", std::nullopt,
                 [&](DesktopChannelAnswer answer) { record(answer.error()->code()); });
    client->call("dk.ulvmarkhaven.kavri.desktop/backend", "m", std::nullopt,
                 [&](DesktopChannelAnswer answer) { record(answer.error()->code()); });
    // The peer reads both calls, then leaves.
    DesktopRelayFrames::Reader reader;
    std::size_t calls = 0;
    std::array<std::uint8_t, 4096> buffer{};
    // Reads until the frame reader has produced two payloads; a single read may complete both.
    while (calls < 2)
        calls += reader.append(std::span(buffer).first(readSome(served, buffer))).payloads.size();
    // Closing the accepted socket makes the client's reader see end of file.
    served.reset();
    ASSERT_EQ(done.get_future().wait_for(hangBound), std::future_status::ready);
    // Sorts all but the last entry: the two answers may come in either order, but "end" must
    // follow both.
    std::sort(order.begin(), order.end() - 1);
    EXPECT_EQ(order, (std::vector<std::string>{"companion_backend_unavailable",
                                               "recordings_unavailable", "end"}));

    // A host whose client left: its late answer is not sent and the process lives on.
    auto [near, far] = UnixSockets::pair();
    auto host =
        DesktopRelayHost::make(DesktopFileHandleStream::overSocket(std::move(far), "test.host"));
    std::promise<DesktopRelayHost::Reply> replyKept;
    std::promise<void> hostEnded;
    host->start([&](const std::string&, const std::string&, std::optional<Json>,
                    DesktopRelayHost::Reply reply) { replyKept.set_value(std::move(reply)); },
                {}, {}, [&] { hostEnded.set_value(); });
    sendAll(near, DesktopRelayFrames::encodeMessage(
                      Json::parse(R"({"id":1,"channel":"c","method":"m"})")));
    // The handler kept the reply unanswered until after the client is gone.
    auto reply = replyKept.get_future().get();
    // The client side leaves, so the host ends.
    near.reset();
    ASSERT_EQ(hostEnded.get_future().wait_for(hangBound), std::future_status::ready);
    const auto before = log.count("host: frame not sent");
    // Two late replies; between them the log gains one line.
    reply(DesktopChannelAnswer::result(Json(1)));
    reply(DesktopChannelAnswer::result(Json(2)));
    ASSERT_TRUE(host->waitUntilWritten(hangBound));
    EXPECT_EQ(log.count("host: frame not sent"), before + 1);  // a lost connection, once
    host->close();
}

// As a service answers a call whose work it reports: the event goes out and the answer right
// after it on the host's delivery thread, or later from another thread while the client's reader
// waits in its read. Either answer arrives with nothing more sent to the client.
TEST(DesktopFileHandleStreamTest, AnAnswerAfterAnEventArrivesWithNothingMoreSent) {
    Inbox inbox;
    std::promise<DesktopRelayHost::Reply> kept;
    auto pair = testing::SocketRelayPair::make();
    pair.host->start([host = std::weak_ptr<DesktopRelayHost>(pair.host), &kept](
                         const std::string& channel, const std::string& method, std::optional<Json>,
                         DesktopRelayHost::Reply reply) {
        // Emits an event named after the method on the call's channel before answering; the weak
        // host keeps the handler from holding the host alive.
        if (const auto live = host.lock()) live->emit(Json(method), channel);
        // "now" answers at once on the host's delivery thread, so the event and the answer go out
        // back to back.
        if (method == "now") return reply(DesktopChannelAnswer::result(Json(method)));
        // Any other method keeps its reply for the test thread.
        kept.set_value(std::move(reply));
    });
    pair.client->listen("c", std::nullopt, [&inbox](DesktopRelayClient::StreamEvent event) {
        inbox.add(Json{{"event", event.value().value_or(Json())}});
    });
    const auto call = [&](const std::string& method) {
        pair.client->call("c", method, std::nullopt, [&inbox](DesktopChannelAnswer answer) {
            inbox.add(Json{{"answer", answer.value().value_or(Json())}});
        });
    };
    const auto event = [](const char* value) { return Json{{"event", value}}; };
    const auto answer = [](const char* value) { return Json{{"answer", value}}; };

    call("now");
    EXPECT_EQ(inbox.awaitMessages(2), (std::vector<Json>{event("now"), answer("now")}));
    call("later");
    auto reply = kept.get_future();
    ASSERT_EQ(reply.wait_for(hangBound), std::future_status::ready);
    // Three messages in means the "later" event has arrived and the client's reader is waiting for
    // more.
    inbox.awaitMessages(3);  // the event is in: the client's reader waits for more
    // Answers from a fresh thread while the client's reader waits; join makes the answer finish
    // before the check.
    std::thread([reply = reply.get()] {
        reply(DesktopChannelAnswer::result(Json("later")));
    }).join();
    EXPECT_EQ(inbox.awaitMessages(4),
              (std::vector<Json>{event("now"), answer("now"), event("later"), answer("later")}));

    pair.host->close();
    // Closing the host ends the client's stream.
    EXPECT_TRUE(pair.awaitClientEnd());
}

}  // namespace
}  // namespace kavri::desktopfilehandlestreamtest
