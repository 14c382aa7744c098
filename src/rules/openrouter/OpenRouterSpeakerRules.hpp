#pragma once
// Who speaks when, through an OpenRouter audio model that labels each transcribed word with a
// speaker number: the whole recording (at most nine minutes) in one request, the answer's words
// sorted and joined into turns while one speaker goes on. Shared with the phone app.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

// One speaker turn as the model gives it.
struct OpenRouterSpeakerTurn {
    std::int64_t startMilliseconds = 0;
    std::int64_t endMilliseconds = 0;
    std::int64_t speaker = 0;  // the model's speaker number

    bool operator==(const OpenRouterSpeakerTurn&) const = default;
};

struct OpenRouterSpeakerRules {
    // Backend identifier to model name.
    static const std::map<std::string, std::string>& models();
    static constexpr std::string_view standard = "openrouter:microsoft/mai-transcribe-2";
    static constexpr std::string_view engineRevision = "openrouter-audio-transcriptions-v1";
    static constexpr std::int64_t maximumDurationMilliseconds = 540'000;
    static constexpr std::int64_t turnGapMilliseconds = 1'500;
    static constexpr std::size_t maximumTurnCount = 32'768;

    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
    // Takes the joined turns of a readable answer; false when the caller cannot use them (the
    // answer then counts as unreadable and is asked again).
    using TurnsHandler = std::function<bool(const std::vector<OpenRouterSpeakerTurn>&)>;

    // Sends 16 kHz mono 16-bit little-endian PCM in one request and hands the answer's joined
    // turns to take; progress gets (0, 1) before and (1, 1) after. Throws
    // KavriRulesError::invalidValue for empty or odd-length audio, recordingTooLong past nine
    // minutes (neither sends anything), OpenRouterTranscriptionError from the send loop and
    // JsonWriteError. Blocks the calling thread and calls the handlers on it.
    static void identifyTurns(std::span<const std::uint8_t> analysisAudio, const std::string& slug,
                              OpenRouterSending& through, const Progress& progress,
                              const TurnsHandler& take);

    // identifyTurns with each turn converted by `turn`, in order; an answer with a turn that
    // `turn` refuses (throws) counts as unreadable. Returns the converted turns.
    template <typename Turn>
    static std::vector<Turn> identify(
        std::span<const std::uint8_t> analysisAudio, const std::string& slug,
        OpenRouterSending& through, const Progress& progress,
        const std::function<Turn(const OpenRouterSpeakerTurn&)>& turn) {
        std::vector<Turn> converted;
        identifyTurns(analysisAudio, slug, through, progress,
                      [&](const std::vector<OpenRouterSpeakerTurn>& turns) {
                          std::vector<Turn> attempt;
                          attempt.reserve(turns.size());
                          try {
                              for (const auto& each : turns) attempt.push_back(turn(each));
                          } catch (const std::exception&) {
                              return false;
                          }
                          converted = std::move(attempt);
                          return true;
                      });
        return converted;
    }

    // The body of a recording's request. Throws JsonWriteError when the slug is not UTF-8.
    static std::string requestBody(std::span<const std::uint8_t> audio, const std::string& slug);

    // The joined turns of an answer for a recording of the given duration, or none when the
    // answer cannot be read (not JSON, no "words" list, a malformed word, a speaker that is no
    // whole number in signed 64 bits, a time that does not fit, more than 32,768 turns).
    static std::optional<std::vector<OpenRouterSpeakerTurn>> turns(
        std::string_view answer, std::int64_t durationMilliseconds);
};

}  // namespace kavri
