// Hands arbitrary bytes, as received frames, to a relay host whose handlers answer, emit and
// refuse: every frame the host writes must be a whole JSON object, and every call handed to the
// handler is answered by exactly one frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = std::make_shared<kavri::testing::ScriptedRelayStream>();
    auto host = DesktopRelayHost::make(stream);
    std::weak_ptr<DesktopRelayHost> weakHost = host;
    std::size_t calls = 0;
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
        });

    stream->deliverInPieces(std::span(data, size), 0xFF);
    host->emit(Json(1), "c");
    host->end("c");
    std::size_t answers = 0;
    for (const auto& message : stream->sent()) {
        if (!message.is_object()) std::abort();
        if (message.contains("id")) ++answers;
    }
    if (answers != calls) std::abort();
    stream->end();
    return 0;
}
