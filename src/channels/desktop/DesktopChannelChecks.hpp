#pragma once
// Pure tests of the traffic between the service programs and the desktop interface: they decide
// what of a service's events and answers the interface may see. Events and answers are UTF-8
// JSON texts (sizes are byte counts). A text that does not read as one JSON object, or that
// repeats a key in any object, fails every test: free text must not ride past a test inside
// the raw text that the router forwards. Booleans are never integers nor integers Booleans.
// None throws (but for lack of memory), logs or keeps state; any thread, any number at once.

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri {

struct DesktopChannelChecks {
    static constexpr std::size_t maximumBackendIDBytes = 96;
    static constexpr std::size_t maximumEventBytes = 256;
    static constexpr std::size_t maximumGoogleAnswerBytes = 16'384;

    // 1 to 96 bytes, each an ASCII letter or digit or one of ".", "_", ":", "/", "-".
    static bool isBackendID(std::string_view text) noexcept;
    // A model-install progress event of exactly the keys "backend", "phase", "received" and
    // "total": a backend identifier, a known phase, and 0 <= received <= total, total > 0.
    static bool isModelInstallEvent(std::string_view text);
    // Four groups of one to three ASCII digits joined by ".", then ":" and one to five ASCII
    // digits. Neither the groups nor the port are range-checked.
    static bool isPairingAddress(std::string_view text) noexcept;
    // A transport state event whose "state" names a known kind and whose other keys and values
    // are exactly one of that kind's fixed, content-free shapes.
    static bool isContentFreeEvent(std::string_view text);
    // The answer about the Google account, whole, when "signedIn" is a Boolean and "devices" an
    // array (further keys are kept); none otherwise.
    static std::optional<Json> googleAnswer(std::string_view text);
};

}  // namespace kavri
