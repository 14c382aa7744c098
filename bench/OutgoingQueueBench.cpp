// The way out to a reader that may fall behind: one event (a 200-byte frame) handed to the
// outgoing queue against the same bytes written straight to the socket, each until the reader
// on the other end has it; and what the queue holds while its reader never reads, after
// ever more events (its counters: flat at the bound).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/relay/DesktopEventCatchUp.hpp"
#include "channels/relay/DesktopOutgoingQueue.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "channels/relay/DesktopRelayMessages.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/UnixSockets.hpp"

namespace kavri::outgoingqueuebench {
namespace {

const Json& eventMessage() {
    static const Json message = DesktopRelayMessages::event(
        "dk.ulvmarkhaven.kavri.desktop/backend_events",
        Json(R"({"state":"phone_activity","link":"network","action":"transcribe","contact":true,)"
             R"("recording":"0123456789abcdef0123456789abcdef","done":1500,"of":2200})"));
    return message;
}

const DesktopRelayFrames::Bytes& eventFrame() {
    static const auto frame = DesktopRelayFrames::encodeMessage(eventMessage());
    return frame;
}

// Reads the far end of a socket pair on a thread of its own and counts the bytes.
class CountingReader {
  public:
    explicit CountingReader(FileDescriptor far)
        : far_(std::move(far)), thread_([this] { read(); }) {}
    ~CountingReader() { thread_.join(); }

    // Waits until count bytes in all have come.
    void awaitTotal(std::size_t count) {
        std::unique_lock guard(lock_);
        arrived_.wait(guard, [&] { return total_ >= count; });
    }

  private:
    void read() {
        std::vector<std::uint8_t> buffer(65'536);
        while (true) {
            const auto count = readSome(far_, buffer);
            if (count == 0) return;
            std::lock_guard guard(lock_);
            total_ += count;
            arrived_.notify_all();
        }
    }

    FileDescriptor far_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::size_t total_ = 0;
    std::thread thread_;
};

void BM_EventWrittenDirectly(benchmark::State& state) {
    auto [near, far] = UnixSockets::pair();
    std::size_t expected = 0;
    {
        CountingReader reader(std::move(far));
        for (auto _ : state) {
            const DesktopOutgoingQueue::Bytes frame = eventFrame();
            sendAll(near, frame);
            reader.awaitTotal(expected += frame.size());
        }
        shutdownBoth(near);
    }
}
BENCHMARK(BM_EventWrittenDirectly)->UseRealTime();

void BM_EventThroughTheOutgoingQueue(benchmark::State& state) {
    auto [near, far] = UnixSockets::pair();
    const auto queue = DesktopOutgoingQueue::start(
        "bench writer", "the bench reader",
        [&near](std::span<const std::uint8_t> bytes) { sendAll(near, bytes); }, {}, {},
        [&near](std::span<const std::uint8_t> bytes) { return sendWithoutWaiting(near, bytes); });
    std::size_t expected = 0;
    {
        CountingReader reader(std::move(far));
        for (auto _ : state) {
            DesktopOutgoingQueue::Bytes frame = eventFrame();
            const auto size = frame.size();
            queue->push(std::move(frame),
                        [] { return DesktopEventCatchUp::ofRelayMessage(eventMessage()); });
            reader.awaitTotal(expected += size);
        }
        queue->close();
        shutdownBoth(near);
    }
}
BENCHMARK(BM_EventThroughTheOutgoingQueue)->UseRealTime();

// A reader that never reads: the writer is held in its first write. The counters show what the
// queue holds after state.range(0) events, one in a hundred a job's end, the others the activity
// of one of ten jobs.
void BM_QueueOfAReaderThatNeverReads(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::size_t queued = 0;
    std::uint64_t leftOut = 0;
    for (auto _ : state) {
        const auto queue =
            DesktopOutgoingQueue::start("bench writer", "the bench reader",
                                        [&](std::span<const std::uint8_t>) {
                                            std::unique_lock guard(lock);
                                            released.wait(guard, [&] { return release; });
                                        },
                                        {});
        for (std::int64_t index = 0; index < state.range(0); ++index) {
            const bool end = index % 100 == 99;
            queue->push(eventFrame(), [&] {
                return end ? DesktopCatchUp::end()
                           : DesktopCatchUp::latest("job " + std::to_string(index % 10));
            });
        }
        queued = queue->queuedBytes();
        leftOut = queue->leftOut();
        queue->close();
        {
            std::lock_guard guard(lock);
            release = true;
        }
        released.notify_all();
        queue->waitUntilWritten(std::chrono::seconds(30));
        release = false;
    }
    state.counters["queuedMiB"] = static_cast<double>(queued) / (1024.0 * 1024.0);
    state.counters["leftOut"] = static_cast<double>(leftOut);
}
BENCHMARK(BM_QueueOfAReaderThatNeverReads)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace kavri::outgoingqueuebench
