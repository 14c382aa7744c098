// Feeds the channel router the bytes that other programs send it: backend snapshots, capture
// events, recordings replies, state and install events. None may throw; every recordings call
// is answered exactly once, and only with a known answer; no event reaches the interface
// unchecked; a capture event tells the transport and then the inference program, or neither.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "channels/desktop/DesktopChannelChecks.hpp"
#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/desktop/DesktopImportChannel.hpp"
#include "channels/desktop/testing/FakeRouterServices.hpp"
#include "channels/relay/DesktopChannel.hpp"

using kavri::DesktopChannelAnswer;
using kavri::DesktopChannelChecks;
using kavri::DesktopChannelRouter;
using kavri::Json;
using kavri::testing::FakeRouterServices;
using kavri::testing::RecordingEventSink;

namespace {

// Aborts instead of throwing, so a broken rule shows up as a crash rather than being caught.
void require(bool holds) {
    if (!holds) std::abort();
}

// One fake fills three of the four service roles and supplies the broker. The last argument takes
// a number and a function and drops both, so nothing handed to it ever runs during a check.
std::shared_ptr<DesktopChannelRouter> routerOf(const std::shared_ptr<FakeRouterServices>& services,
                                               const std::shared_ptr<RecordingEventSink>& sink) {
    return DesktopChannelRouter::make({services, services->broker, services, services}, sink, {},
                                      [](double, std::function<void()>) {});
}

// Only an object holding "active" text or a "models" list can name a stage.
void stages(const std::vector<std::uint8_t>& bytes) {
    // The check is only textual: any entry at all needs "active" somewhere in the bytes, and more
    // than one entry also needs "models".
    const auto found = DesktopChannelRouter::activeByStage(bytes);
    if (found.empty()) return;
    const std::string text(bytes.begin(), bytes.end());
    require(text.find("active") != std::string::npos);
    require(found.size() == 1 || text.find("models") != std::string::npos);
}

void captureEvent(const std::vector<std::uint8_t>& bytes) {
    // Fresh services and sink for each input keep calls and events from one input out of the next.
    auto services = std::make_shared<FakeRouterServices>();
    auto sink = std::make_shared<RecordingEventSink>();
    routerOf(services, sink)->recordingsAudioEvent(bytes);
    const auto& calls = services->calls;
    // Either no call or exactly two: transport first, then inference, with the same text after the
    // first space, e.g. "transport.setRecordingActive true" followed by
    // "inference.setRecordingActive true".
    require(calls.empty() || calls.size() == 2);
    if (calls.size() == 2) {
        require(calls[0].rfind("transport.setRecordingActive ", 0) == 0);
        require(calls[1].rfind("inference.setRecordingActive ", 0) == 0);
        require(calls[0].substr(calls[0].find(' ')) == calls[1].substr(calls[1].find(' ')));
    }
    // At most one event, and exactly one whenever the services were called.
    require(sink->events().size() <= 1);
    if (!calls.empty()) require(sink->events().size() == 1);
}

bool knownFailure(const kavri::DesktopChannelError& error) {
    // A failure is known if its code is one of these seven or one of the import channel's
    // refusals.
    static const std::set<std::string> codes = {
        "recordings_unavailable", "recordings_refused", "recordings_invalid_request",
        "capture_storage_low",    "outline_changed",    "openrouter_unavailable",
        "output_formats_refused"};
    return codes.contains(error.code()) ||
           kavri::DesktopImportChannel::refusals().contains(error.code());
}

void recordingsReply(const std::string& refusal, bool withRefusal, bool withBytes,
                     const std::string& bytes) {
    auto services = std::make_shared<FakeRouterServices>();
    // The fake holds one recording under "m", whose bytes and refusal are each present or absent
    // as the fuzzer chose.
    services->recordings = {{"m",
                             {withBytes ? std::optional<std::string>(bytes) : std::nullopt,
                              withRefusal ? std::optional<std::string>(refusal) : std::nullopt}}};
    std::vector<DesktopChannelAnswer> answers;
    // No sink here; the callback collects answers so they can be counted once recordingsCall
    // returns.
    routerOf(services, nullptr)
        ->recordingsCall("m", std::nullopt, [&](DesktopChannelAnswer answer) {
            answers.push_back(std::move(answer));
        });
    // The answer must already have arrived, exactly once, by the time the call returns.
    require(answers.size() == 1);
    const auto& answer = answers.front();
    if (answer.kind() == DesktopChannelAnswer::Kind::failure)
        require(knownFailure(*answer.error()));
    // Not implemented is allowed only for a given refusal of exactly "unknown".
    if (answer.kind() == DesktopChannelAnswer::Kind::notImplemented) {
        require(withRefusal && refusal == "unknown");
    }
    // A result is allowed only when bytes were supplied and no refusal was.
    if (answer.kind() == DesktopChannelAnswer::Kind::result) require(!withRefusal && withBytes);
}

void serviceEvents(const std::string& text) {
    auto services = std::make_shared<FakeRouterServices>();
    auto sink = std::make_shared<RecordingEventSink>();
    auto router = routerOf(services, sink);
    // Both calls on one router get the same text, so the sink sees their events in this order.
    router->transportStateChanged(text);
    router->modelInstallChanged(text);
    const auto events = sink->events();
    const std::string backendEvents(kavri::DesktopChannel::backendEvents);
    require(!events.empty() && events.size() <= 2);
    // Content-free text is shown as is; anything else is replaced by the backend_unavailable
    // state. Json(shown) is a JSON string, so dump quotes and escapes the whole text.
    const std::string shown = DesktopChannelChecks::isContentFreeEvent(text)
                                  ? text
                                  : std::string(R"({"state":"backend_unavailable"})");
    require(events[0] == backendEvents + " " + Json(shown).dump());
    // A second event appears exactly when the text is a model install event.
    require((events.size() == 2) == DesktopChannelChecks::isModelInstallEvent(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The selector comes from the provider (taken from the tail of the data), and case 3 falls to
    // default.
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            stages(input.ConsumeRemainingBytes<std::uint8_t>());
            break;
        case 1:
            captureEvent(input.ConsumeRemainingBytes<std::uint8_t>());
            break;
        case 2: {
            const bool withRefusal = input.ConsumeBool();
            const bool withBytes = input.ConsumeBool();
            // The refusal takes at most 32 characters; whatever is left becomes the recording's
            // bytes.
            const std::string refusal = input.ConsumeRandomLengthString(32);
            recordingsReply(refusal, withRefusal, withBytes, input.ConsumeRemainingBytesAsString());
            break;
        }
        default:
            serviceEvents(input.ConsumeRemainingBytesAsString());
            break;
    }
    return 0;
}
