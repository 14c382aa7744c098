// Reads arbitrary bytes as a method call of the interface's standard codec and hands it to the
// app's own channels (window, import, export) with fake panels and writers, to the export
// bundle reader and to the recordings-event reader. Every channel must reply exactly once, and a
// bundle that reads must give back arguments that read to the same bundle.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>

#include "channels/desktop/DesktopBundle.hpp"
#include "channels/desktop/DesktopExportChannel.hpp"
#include "channels/desktop/DesktopImportChannel.hpp"
#include "channels/desktop/DesktopRunnerBridge.hpp"
#include "channels/desktop/DesktopWindowChannel.hpp"
#include "channels/desktop/FlutterStandardCodec.hpp"
#include "logging/KavriLog.hpp"

using namespace kavri;

namespace {

struct FakeAutostart : DesktopRunnerAutostart {
    bool enabled = false;
    bool isEnabled() const override { return enabled; }
    void enable() override { enabled = true; }
    void disable() override { enabled = false; }
};

// A reply that must run exactly once before the call returns (every fake completes at once).
struct OnceCheck {
    int replies = 0;
    std::function<void(DesktopChannelAnswer)> reply() {
        return [this](DesktopChannelAnswer) { ++replies; };
    }
    ~OnceCheck() {
        if (replies != 1) std::abort();
    }
};

std::vector<std::string> linesOf(const std::optional<Json>& arguments) {
    std::vector<std::string> lines;
    if (arguments && arguments->is_array())
        for (const auto& item : *arguments)
            if (item.is_string()) lines.push_back(item.get<std::string>());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        KavriLog::setSink([](KavriLog::Level, const std::string&, const std::string&) {});
        return true;
    }();
    (void)quiet;
    FlutterStandardCodec::MethodCall call;
    try {
        call = FlutterStandardCodec::decodeMethodCall(std::span(data, size));
    } catch (const FlutterStandardCodec::Malformed&) {
        return 0;
    }
    const auto& arguments = call.arguments;

    if (call.method != "systemTimeZone") {
        FakeAutostart autostart;
        DesktopProblemLog logs{[&](auto done) { done(linesOf(arguments)); },
                               [](auto done) { done(); }};
        OnceCheck check;
        DesktopWindowChannel::answer(
            call.method, arguments, autostart, [] { return std::filesystem::path("/tmp/app"); },
            logs, [] {}, [] {}, check.reply());
    }
    {
        OnceCheck check;
        DesktopImportChannel::answer(
            arguments, [](auto done) { done(std::filesystem::path("/tmp/a.wav")); },
            [](const std::string&, const std::filesystem::path&, auto reply) {
                reply(DesktopChannelAnswer::result(Json(true)));
            },
            [](const std::filesystem::path&) { return std::optional<std::string>(); }, [](Json) {},
            check.reply());
    }
    {
        OnceCheck check;
        DesktopExportChannel::answer(
            call.method, arguments,
            [](const std::string&, auto done) { done(std::filesystem::path("/tmp/x")); },
            [](const std::string&, const std::filesystem::path&,
               const std::optional<DesktopBundle>&, auto done) { done(std::nullopt); },
            [](const std::filesystem::path&, const DesktopExportChannel::Bytes&, auto done) {
                done(std::nullopt);
            },
            {}, check.reply());
    }
    if (auto bundle = DesktopBundle::fromArguments(arguments)) {
        if (DesktopBundle::fromArguments(bundle->arguments()) != bundle) std::abort();
    }
    (void)DesktopRunnerBridge::recordingState(arguments);
    return 0;
}
