#pragma once
// Which OpenRouter endpoint a request body goes to, checked before any HTTP: a body that is one
// JSON object of at most maximumBytes with a top-level "input_audio" goes to the audio
// transcription endpoint, one with "messages" to the chat completions endpoint ("input_audio"
// decides when both are there). Every other body is refused. Pure; any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavri {

struct CloudRequestBody {
    static constexpr std::string_view transcriptionsPath = "/audio/transcriptions";
    static constexpr std::string_view chatCompletionsPath = "/chat/completions";
    // OpenRouterRequestLimits::maximumSpeakerBodyBytes: the largest body any cloud stage builds.
    static const std::size_t maximumBytes;

    // The endpoint's path below the service base ("/audio/transcriptions" or
    // "/chat/completions"), or none for a refused body. Never throws but for lack of memory.
    static std::optional<std::string_view> endpointPath(std::string_view body);
};

}  // namespace kavri
