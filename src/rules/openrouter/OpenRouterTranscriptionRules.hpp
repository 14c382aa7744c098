#pragma once
// Transcription through an OpenRouter audio model: the recording goes out in windows of 30 s,
// each as a WAV inside a JSON body; the timed segments and the language of each answer come back
// shifted onto the recording's time line, window by window. A model that refuses the detailed
// ("verbose") reply format is asked in the plain format, one segment per window. Shared with the
// phone app.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/openrouter/OpenRouterCall.hpp"
#include "rules/transcript/TimedTextSegment.hpp"

namespace kavri {

struct OpenRouterTranscriptionRules {
    // Backend identifier to model name.
    static const std::map<std::string, std::string>& models();
    static constexpr std::string_view standard = "openrouter:openai/whisper-large-v3";
    static constexpr std::string_view engineRevision = "openrouter-audio-transcriptions-v1";
    static constexpr std::int64_t windowSamples = 480'000;  // 30 s at 16 kHz
    static constexpr std::int64_t windowBytes = windowSamples * 2;
    static constexpr std::int64_t bytesPerMillisecond = 32;

    // The result of one window.
    struct Window {
        std::int64_t offsetMilliseconds = 0;     // where the window begins in the recording
        std::int64_t durationMilliseconds = 0;   // its byte count / 32
        std::vector<TimedTextSegment> segments;  // on the recording's time line
        std::optional<std::string> language;     // as the model reported it, when well-formed

        bool operator==(const Window&) const = default;
    };

    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
    using WindowHandler = std::function<void(const Window&)>;

    // Transcribes 16 kHz mono 16-bit little-endian PCM window by window through `through`, in
    // the plain format from the first window when startsPlain. learnedPlain (may be empty) is
    // called once when the model refuses the verbose format; progress gets (0, windows) first
    // and (i + 1, windows) after each window; window gets each result in order. A window shorter
    // than 1 ms is not sent: it is handed over without segments or language. Throws
    // KavriRulesError::invalidValue for empty or odd-length audio (before anything is sent),
    // OpenRouterTranscriptionError from the send loop, and what `window` throws. Blocks the
    // calling thread and calls every handler on it.
    static void transcribe(std::span<const std::uint8_t> analysisAudio, const std::string& slug,
                           const std::optional<std::string>& language, OpenRouterSending& through,
                           bool startsPlain, const std::function<void()>& learnedPlain,
                           const Progress& progress, const WindowHandler& window);

    // The body of one window's request. Throws JsonWriteError when a text is not UTF-8.
    static std::string requestBody(std::span<const std::uint8_t> window, const std::string& slug,
                                   const std::optional<std::string>& language, bool plain);

    // The segments of a verbose answer on the window's own time line, or none when unreadable.
    static std::optional<std::vector<TimedTextSegment>> segments(std::string_view answer,
                                                                 std::int64_t durationMilliseconds);
    // The one segment (or none) of a plain answer, or none when unreadable.
    static std::optional<std::vector<TimedTextSegment>> plainSegments(
        std::string_view answer, std::int64_t durationMilliseconds);
    // The well-formed language of a verbose answer: letters in words joined by single spaces or
    // hyphens, at most 64 UTF-16 code units.
    static std::optional<std::string> language(std::string_view answer);
};

}  // namespace kavri
