#pragma once
// The names of the desktop channels: relay channels between the programs and platform channels
// between the app's interface and its native host. Every name is the prefix
// "dk.ulvmarkhaven.kavri.desktop/" and a short lower-case word.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kavri {

struct DesktopChannel {
    // The app's calls to the backend, answered by the channel router of the transport program.
    static constexpr std::string_view backend = "dk.ulvmarkhaven.kavri.desktop/backend";
    static constexpr std::string_view backendEvents =
        "dk.ulvmarkhaven.kavri.desktop/backend_events";
    static constexpr std::string_view modelInstallEvents =
        "dk.ulvmarkhaven.kavri.desktop/model_install_events";
    // Window calls, answered inside the app.
    static constexpr std::string_view window = "dk.ulvmarkhaven.kavri.desktop/window";
    // The recordings program's calls and events: an unreachable peer on these two is reported
    // with the recordings error rather than the transport error.
    static constexpr std::string_view recordings = "dk.ulvmarkhaven.kavri.desktop/recordings";
    static constexpr std::string_view recordingsEvents =
        "dk.ulvmarkhaven.kavri.desktop/recordings_events";
    // Addresses that the app is to open in the browser.
    static constexpr std::string_view browser = "dk.ulvmarkhaven.kavri.desktop/browser";
};

struct DesktopOperationChannel {
    // Phone-job and phone-state calls to the inference and recordings programs.
    static constexpr std::string_view calls = "dk.ulvmarkhaven.kavri.desktop/operations";
    // Progress events of running phone jobs.
    static constexpr std::string_view progress =
        "dk.ulvmarkhaven.kavri.desktop/operations_progress";
};

struct DesktopBrokerChannel {
    // Calls to the inference program's broker.
    static constexpr std::string_view calls = "dk.ulvmarkhaven.kavri.desktop/inference_broker";
};

struct DesktopCloudChannel {
    // OpenRouter key calls to the cloud program.
    static constexpr std::string_view control = "dk.ulvmarkhaven.kavri.desktop/cloud_control";
    // OpenRouter requests sent through the cloud program.
    static constexpr std::string_view service = "dk.ulvmarkhaven.kavri.desktop/cloud_service";
    // The cloud program's refusals: no key is stored; the request body was refused.
    static constexpr std::string_view noKey = "openrouter_no_key";
    static constexpr std::string_view refusedBody = "openrouter_refused_body";

    // The programs that may call each of the two channels (the cloud program refuses every
    // other caller): control the transport program; service the recordings and inference
    // programs. Built once on first read (thread-safe).
    static const std::map<std::string, std::set<std::string>, std::less<>>& peers();
    // Whether peers lets peer (the name the service hosting established) call channel.
    static bool admits(std::string_view peer, std::string_view channel);
};

}  // namespace kavri
