// Hands arbitrary bytes, as received frames, to a relay client with calls pending and channels
// listened: whatever arrives, every call and listen the client sent is in the stream once its
// writer is done (before the end that a bad frame length brings), every call is answered
// exactly once by the end of the stream, and a listener hears nothing after its end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/testing/ScriptedRelayStream.hpp"
#include "logging/KavriLog.hpp"

using kavri::DesktopRelayClient;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavri::KavriLog::setSink([](kavri::KavriLog::Level, const std::string&, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = std::make_shared<kavri::testing::ScriptedRelayStream>();
    auto client = DesktopRelayClient::make(stream);
    bool ended = false;
    client->start([&] { ended = true; });

    const std::string channels[] = {std::string(kavri::DesktopChannel::recordings), "c", "d"};
    std::vector<int> replies(3, 0);
    for (int i = 0; i < 3; ++i) {
        client->call(channels[i], "m", std::nullopt, [&replies, i](kavri::DesktopChannelAnswer) {
            ++replies[static_cast<std::size_t>(i)];
        });
    }
    std::vector<int> afterEnd(3, 0);
    std::vector<bool> finished(3, false);
    for (int i = 0; i < 3; ++i) {
        client->listen(channels[i], std::nullopt, [&, i](DesktopRelayClient::StreamEvent event) {
            const auto at = static_cast<std::size_t>(i);
            if (finished[at]) ++afterEnd[at];
            if (event.kind() == DesktopRelayClient::StreamEvent::Kind::end) finished[at] = true;
        });
    }

    // The input is cut at each 0xFF byte; every piece goes in as one chunk.
    stream->deliverInPieces(std::span(data, size), 0xFF);
    // A bad length ends the stream on the writer thread, once it has written what was sent.
    // Only a hang runs into the bound.
    if (!client->waitUntilWritten(std::chrono::seconds(30))) std::abort();
    if (stream->sent().size() != 6) std::abort();
    stream->end();
    if (!ended) std::abort();
    for (int count : replies) {
        if (count != 1) std::abort();
    }
    for (int count : afterEnd) {
        if (count != 0) std::abort();
    }
    return 0;
}
