// Hands arbitrary bytes, as received frames, to a relay host whose handlers answer at once, emit
// and refuse: once the host's writer is done, every frame the host wrote must be a whole JSON
// object, and every call handed to the handler is answered by exactly one frame in the stream,
// a bad frame length among them or not. A bad length ends the stream (after those answers); no
// bad length leaves it open.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "channels/relay/DesktopRelayFrames.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/testing/ScriptedRelayStream.hpp"
#include "logging/KavriLog.hpp"

using kavri::DesktopChannelAnswer;
using kavri::DesktopChannelError;
using kavri::DesktopRelayHost;
using kavri::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavri::KavriLog::setSink([](kavri::KavriLog::Level, const std::string&, const std::string&) {});
    return 0;
}

namespace {

// Whether the relay frame reader refuses a length in the bytes cut as deliverInPieces cuts them.
bool refusesALength(std::span<const std::uint8_t> bytes, std::uint8_t separator) {
    kavri::DesktopRelayFrames::Reader reader;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == separator) {
            if (reader.append(bytes.subspan(start, i - start)).refused) return true;
            start = i + 1;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = std::make_shared<kavri::testing::ScriptedRelayStream>();
    auto host = DesktopRelayHost::make(stream);
    std::weak_ptr<DesktopRelayHost> weakHost = host;
    std::size_t calls = 0;
    // Told on the writer thread when a bad length ends the stream.
    std::atomic<bool> ended = false;
    host->start(
        [&](const std::string& channel, const std::string& method, std::optional<Json> arguments,
            DesktopRelayHost::Reply reply) {
            ++calls;
            if (method.size() % 3 == 0) {
                reply(DesktopChannelAnswer::result(std::move(arguments)));
            } else if (method.size() % 3 == 1) {
                reply(
                    DesktopChannelAnswer::failure(DesktopChannelError(channel, method, arguments)));
            } else {
                reply(DesktopChannelAnswer::notImplemented());
            }
        },
        [&](const std::string& channel, std::optional<Json> arguments) {
            if (auto strong = weakHost.lock()) strong->emit(arguments, channel);
            return channel.size() % 2 == 0 ? std::optional<DesktopChannelError>()
                                           : std::optional(DesktopChannelError("refused"));
        },
        {}, [&ended] { ended = true; });

    const std::span<const std::uint8_t> bytes(data, size);
    stream->deliverInPieces(bytes, 0xFF);
    host->emit(Json(1), "c");
    host->end("c");
    // Only a hang runs into the bound.
    if (!host->waitUntilWritten(std::chrono::seconds(30))) std::abort();
    std::size_t answers = 0;
    for (const auto& message : stream->sent()) {
        if (!message.is_object()) std::abort();
        if (message.contains("id")) ++answers;
    }
    if (answers != calls) std::abort();
    const bool refused = refusesALength(bytes, 0xFF);
    if (stream->isClosed() != refused || ended != refused) std::abort();
    stream->end();
    return 0;
}
