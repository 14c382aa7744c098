/*
 * Turns a PCM recording into speaker turns through one OpenRouter audio request. identifyTurns
 * checks the audio's length and duration, builds the body with requestBody and lets the send loop
 * offer each answer to turns, which reads every word into a clamped turn through wordTurn, sorts
 * them by start and merges runs of one speaker with joined. The duration, derived from the byte
 * count, bounds every turn's end.
 */
#include "rules/openrouter/OpenRouterSpeakerRules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/openrouter/OpenRouterAnswers.hpp"
#include "rules/openrouter/OpenRouterAudioBody.hpp"

namespace kavri {

namespace {

using Rules = OpenRouterSpeakerRules;
using Turns = std::vector<OpenRouterSpeakerTurn>;
namespace answers = openRouterAnswers;

// 16 kHz mono 16-bit audio is 16,000 two-byte samples a second, 32,000 bytes, so 32 bytes per
// millisecond.
constexpr std::int64_t bytesPerMillisecond = 32;

// The turn of one word, none when the answer is unreadable; a word that starts at or after the
// recording's end gives a turn with skip set.
struct WordTurn {
    OpenRouterSpeakerTurn turn;
    bool skip = false;
};

// A missing member, a non-numeric speaker, a speaker that is no whole 64-bit number or a time that
// does not convert makes the word, and so the whole answer, unreadable.
std::optional<WordTurn> wordTurn(const Json& word, std::int64_t duration) {
    if (!word.is_object()) return std::nullopt;
    const Json* start = member(word, "start");
    const Json* end = member(word, "end");
    const Json* speakerValue = member(word, "speaker");
    if (start == nullptr || end == nullptr || speakerValue == nullptr) return std::nullopt;
    if (!speakerValue->is_number()) return std::nullopt;
    const auto speaker = wholeInt64(*speakerValue);
    const auto startMs = answers::milliseconds(*start);
    const auto endMs = answers::milliseconds(*end);
    if (!speaker || !startMs || !endMs) return std::nullopt;
    const double startSeconds = start->get<double>();
    // Sign and order are checked on the raw second values.
    if (startSeconds < 0 || end->get<double>() < startSeconds) return std::nullopt;
    if (*startMs >= duration) return WordTurn{{}, true};
    // The end is raised to at least 1 ms past the start and cut at the recording's end: 1 s to 1 s
    // gives 1,000 to 1,001, and 9.5 s to 12 s in a 10,000 ms recording gives 9,500 to 10,000. As
    // the start is below the duration, start + 1 never exceeds it.
    const std::int64_t endClamped = std::min(std::max(*endMs, *startMs + 1), duration);
    return WordTurn{{*startMs, endClamped, *speaker}, false};
}

// Joins turns sorted by start while one speaker goes on; none past the count limit.
std::optional<Turns> joined(const Turns& sorted) {
    Turns result;
    for (const auto& turn : sorted) {
        if (!result.empty()) {
            auto& last = result.back();
            // Only the last joined turn is compared, so another speaker in between keeps two runs
            // apart, and an overlap's negative gap joins. With 1,500 ms, an end at 500 and a start
            // at 1,900 (gap 1,400) join; a start at 2,100 (gap 1,600) does not.
            if (turn.speaker == last.speaker &&
                turn.startMilliseconds - last.endMilliseconds <= Rules::turnGapMilliseconds) {
                last.endMilliseconds = std::max(last.endMilliseconds, turn.endMilliseconds);
                continue;
            }
        }
        // The limit counts joined turns; one more makes the whole answer unreadable rather than
        // cut short.
        if (result.size() == Rules::maximumTurnCount) return std::nullopt;
        result.push_back(turn);
    }
    return result;
}

}  // namespace

const std::map<std::string, std::string>& OpenRouterSpeakerRules::models() {
    static const std::map<std::string, std::string> table{
        {"openrouter:microsoft/mai-transcribe-2", "microsoft/mai-transcribe-2"}};
    return table;
}

void OpenRouterSpeakerRules::identifyTurns(std::span<const std::uint8_t> analysisAudio,
                                           const std::string& slug, OpenRouterSending& through,
                                           const Progress& progress, const TurnsHandler& take) {
    // An odd length cannot hold whole 16-bit samples. The division truncates, so 17,280,030 bytes
    // is 540,000 ms and allowed while 17,280,032 bytes is 540,001 ms and too long.
    if (analysisAudio.empty() || analysisAudio.size() % 2 != 0) {
        throw KavriRulesError::invalidValue();
    }
    const auto duration = static_cast<std::int64_t>(analysisAudio.size()) / bytesPerMillisecond;
    if (duration > maximumDurationMilliseconds) {
        throw OpenRouterTranscriptionError(OpenRouterTranscriptionError::Case::recordingTooLong);
    }
    if (progress) progress(0, 1);
    const std::string body = requestBody(analysisAudio, slug);
    // An unreadable answer and one that take refuses both answer false to sendAccepting.
    OpenRouterCall::sendAccepting(body, through, {}, {}, [&](std::string_view answer) {
        const auto read = turns(answer, duration);
        return read.has_value() && take(*read);
    });
    if (progress) progress(1, 1);
}

std::string OpenRouterSpeakerRules::requestBody(std::span<const std::uint8_t> audio,
                                                const std::string& slug) {
    Json fields = Json::object();
    fields["model"] = slug;
    fields["response_format"] = "verbose_json";
    fields["timestamp_granularities"] = Json::array({"segment", "word"});
    fields["diarize"] = true;
    fields["provider"] = Json{{"zdr", true}};
    return openRouterAudioBody(fields, audio);
}

std::optional<std::vector<OpenRouterSpeakerTurn>> OpenRouterSpeakerRules::turns(
    std::string_view answer, std::int64_t durationMilliseconds) {
    const auto root = answers::object(answer);
    if (!root) return std::nullopt;
    const Json* words = member(*root, "words");
    if (words == nullptr || !words->is_array()) return std::nullopt;
    Turns read;
    for (const auto& word : *words) {
        const auto each = wordTurn(word, durationMilliseconds);
        if (!each) return std::nullopt;
        if (!each->skip) read.push_back(each->turn);
    }
    // A stable sort keeps words with equal starts in reading order, which decides whose turn comes
    // first at a shared start.
    std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) {
        return a.startMilliseconds < b.startMilliseconds;
    });
    return joined(read);
}

}  // namespace kavri
