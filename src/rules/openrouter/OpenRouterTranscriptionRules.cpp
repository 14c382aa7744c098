/*
 * Turns a PCM recording into transcribed windows by cutting it into fixed-size byte windows,
 * building one request body per window, sending it through an OpenRouterSending with
 * OpenRouterCall::send, and parsing the JSON answer into segments on the recording's time line.
 * transcribe drives the loop and hands each window to the caller in order. askWindow does one
 * window and can switch the run from the verbose to the plain format. segmentsOf and languageOf
 * read verbose answers and plainSegments reads plain ones. The static members segments,
 * plainSegments and language expose the same readers so an answer can be checked on its own.
 */
#include "rules/openrouter/OpenRouterTranscriptionRules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/json/JsonMember.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/language/LanguageWords.hpp"
#include "rules/openrouter/OpenRouterAnswers.hpp"
#include "rules/openrouter/OpenRouterAudioBody.hpp"

namespace kavri {

namespace {

using Rules = OpenRouterTranscriptionRules;
using Segments = std::vector<TimedTextSegment>;
namespace answers = openRouterAnswers;

// Upper bound on the byte length of a reported language: 64 characters are kept and 65 are
// dropped.
constexpr std::size_t longestLanguage = 64;

// What one verbose answer yields before shifting. Segments are required, but the language is
// optional, so a malformed language never makes the answer unreadable.
struct VerboseAnswer {
    Segments segments;
    std::optional<std::string> language;
};

// Gives nullopt for a missing, non-string, over-long or ill-formed value, and never fails the
// surrounding answer.
std::optional<std::string> languageOf(const Json& root) {
    const Json* value = member(root, "language");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // The shape admits ASCII only, so bytes count UTF-16 code units.
    if (text.size() > longestLanguage || !isLanguageWords(text)) return std::nullopt;
    return text;
}

// Any malformed item makes the whole answer unreadable. Well-formed items that are blank or start
// at or after the window's end are skipped, not rejected. Items keep the answer's order and are
// not sorted.
std::optional<Segments> segmentsOf(const Json& root, std::int64_t duration) {
    const Json* list = member(root, "segments");
    if (list == nullptr || !list->is_array()) return std::nullopt;
    Segments segments;
    for (const auto& item : *list) {
        if (!item.is_object()) return std::nullopt;
        const Json* start = member(item, "start");
        const Json* end = member(item, "end");
        const Json* text = member(item, "text");
        if (start == nullptr || end == nullptr || text == nullptr || !text->is_string()) {
            return std::nullopt;
        }
        // answers::milliseconds rejects values that are not usable numbers: a string start, a null
        // or bool end, or an end of 1e300 or 9.3e15 s all yield nothing here. Per the tests it
        // rounds to the nearest millisecond, so 29.9994 s becomes 29999 and 29.9996 s becomes
        // 30000.
        const auto startMs = answers::milliseconds(*start);
        const auto endMs = answers::milliseconds(*end);
        if (!startMs || !endMs) return std::nullopt;
        // Reading doubles is only reached once both values converted. Order is checked on the raw
        // seconds, not the rounded milliseconds, so 1.0 to 1.0004 passes even though both round to
        // 1000.
        const double startSeconds = start->get<double>();
        if (startSeconds < 0 || !(startSeconds < end->get<double>())) return std::nullopt;

        const auto trimmed = unicode::trimmedSpace(text->get_ref<const std::string&>());
        // A start equal to the duration counts as past the end: 29.9996 s rounds to 30000 in a
        // 30000 ms window and is dropped.
        if (trimmed.empty() || *startMs >= duration) continue;
        // The end is lifted to at least start + 1 and capped at the window: 1.0–1.0004 s gives
        // 1000–1001, 29.9994–30.5 s gives 29999–30000, and an end of 9.2e15 s gives 30000.
        const std::int64_t endClamped = std::min(std::max(*endMs, *startMs + 1), duration);
        segments.emplace_back(*startMs, endClamped, std::string(trimmed),
                              std::vector<std::int64_t>{});
    }
    return segments;
}

// Returns nullopt for a non-object answer or unreadable segments. The language never causes a
// failure here.
std::optional<VerboseAnswer> readVerbose(std::string_view answer, std::int64_t duration) {
    const auto root = answers::object(answer);
    if (!root) return std::nullopt;
    auto segments = segmentsOf(*root, duration);
    if (!segments) return std::nullopt;
    return VerboseAnswer{std::move(*segments), languageOf(*root)};
}

// Takes the segments by value and moves them from window time to recording time: at offset 30000,
// 1200–3400 becomes 31200–33400. Word starts are cleared either way.
Segments shifted(Segments segments, std::int64_t offset) {
    for (auto& segment : segments) {
        segment.startMilliseconds += offset;
        segment.endMilliseconds += offset;
        segment.wordStartsMilliseconds.clear();
    }
    return segments;
}

// Asks for one window's result in the given mode; a refused verbose format is thrown.
Rules::Window askWindow(std::span<const std::uint8_t> bytes, std::int64_t offset,
                        const std::string& slug, const std::optional<std::string>& language,
                        OpenRouterSending& through, bool plain) {
    // Integer division by 32 bytes per millisecond: 960000 bytes give 30000 ms, 80000 give 2500,
    // 64 give 2 and 30 give 0.
    const std::int64_t duration =
        static_cast<std::int64_t>(bytes.size()) / Rules::bytesPerMillisecond;
    Rules::Window window{offset, duration, {}, std::nullopt};
    if (duration == 0) return window;  // no answer could hold a segment; nothing is paid for
    // The plain flag picks both the reply format and the segment reader below.
    const std::string body = Rules::requestBody(bytes, slug, language, plain);
    // Unlike the verbose call, this passes no OpenRouterReplyFormatRefused::isSaid check, so in
    // plain mode a refusal is handled like any other failed attempt.
    if (plain) {
        window.segments = shifted(
            OpenRouterCall::send<Segments>(
                body, through, {}, {},
                [&](std::string_view answer) { return Rules::plainSegments(answer, duration); }),
            offset);
        return window;
    }
    // Passing isSaid lets a refusal escape as OpenRouterReplyFormatRefused, which transcribe
    // catches to retry the same window in the plain format.
    auto verbose = OpenRouterCall::send<VerboseAnswer>(
        body, through, {}, OpenRouterReplyFormatRefused::isSaid,
        [&](std::string_view answer) { return readVerbose(answer, duration); });
    window.segments = shifted(std::move(verbose.segments), offset);
    // The language is set only on the verbose path, so plain windows always carry nullopt.
    window.language = std::move(verbose.language);
    return window;
}

}  // namespace

// A function-local static, built once on first call. It holds a single entry whose value is the
// slug sent as "model".
const std::map<std::string, std::string>& OpenRouterTranscriptionRules::models() {
    static const std::map<std::string, std::string> table{
        {"openrouter:openai/whisper-large-v3", "openai/whisper-large-v3"}};
    return table;
}

void OpenRouterTranscriptionRules::transcribe(std::span<const std::uint8_t> analysisAudio,
                                              const std::string& slug,
                                              const std::optional<std::string>& language,
                                              OpenRouterSending& through, bool startsPlain,
                                              const std::function<void()>& learnedPlain,
                                              const Progress& progress,
                                              const WindowHandler& window) {
    // Checked before any send. The audio is 16-bit samples, so an odd length is rejected: 0, 1 and
    // 960001 bytes all throw.
    if (analysisAudio.empty() || analysisAudio.size() % 2 != 0) {
        throw KavriRulesError::invalidValue();
    }
    const auto size = static_cast<std::int64_t>(analysisAudio.size());
    // Rounds up: 960002 bytes make 2 windows, the second only 2 bytes (0 ms), and 2000000 bytes
    // make 3, the last 80000 bytes (2500 ms).
    const std::int64_t windows = (size + windowBytes - 1) / windowBytes;
    if (progress) progress(0, windows);
    // Once set it stays set for the remaining windows. Because the try runs only while plain is
    // false, learnedPlain is called at most once per call.
    bool plain = startsPlain;
    for (std::int64_t i = 0; i < windows; ++i) {
        const std::int64_t first = i * windowBytes;
        const auto bytes =
            analysisAudio.subspan(static_cast<std::size_t>(first),
                                  static_cast<std::size_t>(std::min(windowBytes, size - first)));
        // Exact because windowBytes is a multiple of 32: window 1 starts at 960000 / 32 = 30000
        // ms.
        const std::int64_t offset = first / bytesPerMillisecond;
        std::optional<Window> result;
        if (!plain) {
            try {
                result = askWindow(bytes, offset, slug, language, through, false);
            } catch (const OpenRouterReplyFormatRefused&) {
                if (learnedPlain) learnedPlain();
                plain = true;
            }
        }
        if (!result) result = askWindow(bytes, offset, slug, language, through, true);
        // The handler runs before progress is reported. If it throws, the loop ends and no further
        // window is sent.
        if (window) window(*result);
        if (progress) progress(i + 1, windows);
    }
}

// Verbose bodies ask for segment-level timestamps. The language goes in only when given, and
// provider zdr is always set. openRouterAudioBody adds the window as input_audio, a base64 WAV, as
// the golden test shows.
std::string OpenRouterTranscriptionRules::requestBody(std::span<const std::uint8_t> window,
                                                      const std::string& slug,
                                                      const std::optional<std::string>& language,
                                                      bool plain) {
    Json fields = Json::object();
    fields["model"] = slug;
    fields["response_format"] = plain ? "json" : "verbose_json";
    if (!plain) fields["timestamp_granularities"] = Json::array({"segment"});
    if (language) fields["language"] = *language;
    fields["provider"] = Json{{"zdr", true}};
    return openRouterAudioBody(fields, window);
}

// Segments stay on the window's own time line. Only askWindow shifts them.
std::optional<std::vector<TimedTextSegment>> OpenRouterTranscriptionRules::segments(
    std::string_view answer, std::int64_t durationMilliseconds) {
    const auto root = answers::object(answer);
    if (!root) return std::nullopt;
    return segmentsOf(*root, durationMilliseconds);
}

// The whole trimmed text becomes one segment spanning the window. Blank text or a zero duration
// gives an empty list, while a missing or non-string text gives nullopt.
std::optional<std::vector<TimedTextSegment>> OpenRouterTranscriptionRules::plainSegments(
    std::string_view answer, std::int64_t durationMilliseconds) {
    const auto root = answers::object(answer);
    if (!root) return std::nullopt;
    const Json* text = member(*root, "text");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    const auto trimmed = unicode::trimmedSpace(text->get_ref<const std::string&>());
    Segments segments;
    if (!trimmed.empty() && durationMilliseconds > 0) {
        segments.emplace_back(0, durationMilliseconds, std::string(trimmed),
                              std::vector<std::int64_t>{});
    }
    return segments;
}

// Reads only the language, so an answer with unreadable segments can still yield one.
std::optional<std::string> OpenRouterTranscriptionRules::language(std::string_view answer) {
    const auto root = answers::object(answer);
    if (!root) return std::nullopt;
    return languageOf(*root);
}

}  // namespace kavri
