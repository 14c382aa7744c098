// Relay speed: a small call round trip against a raw ping-pong of the same frame bytes over a
// socketpair, and reading one frame holding an object of many keys (linear in its size).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "channels/relay/DesktopFileHandleStream.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopRelayMessages.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/UnixSockets.hpp"

namespace kavri {
namespace {

// One answer slot the benchmark thread waits on.
class Slot {
  public:
    void fill() {
        {
            std::lock_guard guard(lock_);
            filled_ = true;
        }
        changed_.notify_one();
    }
    void take() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return filled_; });
        filled_ = false;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool filled_ = false;
};

const Json& callArguments() {
    static const Json arguments = Json::object({{"requestID", std::string(32, 'a')}});
    return arguments;
}

void BM_RelayCallRoundTrip(benchmark::State& state) {
    auto [clientEnd, hostEnd] = UnixSockets::pair();
    auto host = DesktopRelayHost::make(
        DesktopFileHandleStream::overSocket(std::move(hostEnd), "bench.host"));
    auto client = DesktopRelayClient::make(
        DesktopFileHandleStream::overSocket(std::move(clientEnd), "bench.client"));
    std::promise<void> hostEnded;
    host->start(
        [](const std::string&, const std::string&, std::optional<Json> arguments,
           DesktopRelayHost::Reply reply) {
            reply(DesktopChannelAnswer::result(std::move(arguments)));
        },
        {}, {}, [&] { hostEnded.set_value(); });
    client->start();
    Slot slot;
    for (auto _ : state) {
        client->call("dk.ulvmarkhaven.kavri.desktop/operations", "process", callArguments(),
                     [&](DesktopChannelAnswer) { slot.fill(); });
        slot.take();
    }
    client->close();
    hostEnded.get_future().wait();
}
BENCHMARK(BM_RelayCallRoundTrip)->UseRealTime();

void BM_RawFramePingPong(benchmark::State& state) {
    auto [near, far] = UnixSockets::pair();
    const auto call = DesktopRelayFrames::encodeMessage(DesktopRelayMessages::call(
        1, "dk.ulvmarkhaven.kavri.desktop/operations", "process", callArguments()));
    const auto answer = DesktopRelayFrames::encodeMessage(
        DesktopRelayMessages::answer(1, DesktopChannelAnswer::result(callArguments())));
    std::thread echo([&, far = std::move(far)] {
        std::vector<std::uint8_t> buffer(65'536);
        while (true) {
            std::size_t got = 0;
            while (got < call.size()) {
                const std::size_t count = readSome(far, std::span(buffer).subspan(got));
                if (count == 0) return;
                got += count;
            }
            sendAll(far, answer);
        }
    });
    std::vector<std::uint8_t> buffer(65'536);
    for (auto _ : state) {
        sendAll(near, call);
        std::size_t got = 0;
        while (got < answer.size()) got += readSome(near, std::span(buffer).subspan(got));
    }
    shutdownBoth(near);
    echo.join();
}
BENCHMARK(BM_RawFramePingPong)->UseRealTime();

void BM_ReadObjectOfManyKeys(benchmark::State& state) {
    std::string text = "{";
    for (int i = 0; i < state.range(0); ++i) {
        if (i > 0) text += ',';
        text += '"' + std::to_string(i) + "\":" + std::to_string(i % 7);
    }
    text += '}';
    for (auto _ : state) benchmark::DoNotOptimize(JsonReader::plain(text, 2));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadObjectOfManyKeys)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri
