/*
 * Builds the notes model's questions. Transcript lines become "[hh:mm:ss] speaker: text" entries.
 * {{key}} placeholders in the run's and the plan's templates are filled from a Values map. Spoken
 * lines are cut into token-budgeted chunks that may overlap. values builds the shared map:
 * per-language words, the language name, the speakers and the transcript. direct, stage1 and
 * stage2 each add their own keys and then fill the system text and the parts.
 */
#include "rules/notes/OutlinePrompt.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/text/LanguageNames.hpp"
#include "rules/notes/NotesText.hpp"

namespace kavri::OutlinePrompt {

namespace {

bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The key of a placeholder starting at `at` and the index just past it, or none.
std::optional<std::pair<std::string_view, std::size_t>> placeholderAt(std::string_view text,
                                                                      std::size_t at) {
    if (text.compare(at, 2, "{{") != 0) return std::nullopt;
    std::size_t end = at + 2;
    while (end < text.size() && isKeyCharacter(text[end])) ++end;
    // An empty key as in "{{}}", or a key not closed at once by "}}" as in "{{a b}}", is not a
    // placeholder, and its characters are copied as written.
    if (end == at + 2 || text.compare(end, 2, "}}") != 0) return std::nullopt;
    return std::pair{text.substr(at + 2, end - at - 2), end + 2};
}

// Whether total + cost stays within budget, without overflowing: a sum past the top of the range
// is over any budget, one past the bottom is within it.
bool fitsWithin(std::int64_t total, std::int64_t cost, std::int64_t budget) {
    std::int64_t sum = 0;
    // A positive cost that overflows is over any budget, and a negative cost that underflows is
    // within it.
    if (__builtin_add_overflow(total, cost, &sum)) return cost < 0;
    return sum <= budget;
}

std::int64_t addClamped(std::int64_t total, std::int64_t cost) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(total, cost, &sum)) return cost < 0 ? INT64_MIN : INT64_MAX;
    return sum;
}

}  // namespace

std::string timestamp(std::int64_t milliseconds) {
    // Negative times show as 00:00:00, and hours do not wrap at 24: 3'725'000 ms gives 01:02:05.
    const long long ms = std::max<std::int64_t>(milliseconds, 0);
    // 48 bytes fit the widest hour count an int64 can give, plus the minutes and seconds.
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", ms / 3'600'000, ms / 60'000 % 60,
                  ms / 1'000 % 60);
    return text;
}

std::string entry(const OutlineLine& line) {
    // A missing start shows as 00:00:00, and a missing speaker leaves out the "speaker: " prefix.
    std::string text = "[" + timestamp(line.startMs.value_or(0)) + "] ";
    if (line.speaker) text += *line.speaker + ": ";
    return text + line.text;
}

std::vector<OutlineLine> spoken(const std::vector<OutlineLine>& lines) {
    std::vector<OutlineLine> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const OutlineLine& line) { return !notesText::isBlank(line.text); });
    return kept;
}

std::string transcript(const std::vector<OutlineLine>& lines) {
    std::vector<std::string> entries;
    // The lines are filtered again here, so a caller may pass lines that still include blank ones.
    for (const auto& line : spoken(lines)) entries.push_back(entry(line));
    return notesText::join(entries, "\n");
}

std::string speakers(const std::vector<OutlineLine>& lines, std::string_view unknown) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        // Speakers are listed in order of first appearance with repeats dropped, e.g. "S0, S1".
        if (line.speaker && std::find(names.begin(), names.end(), *line.speaker) == names.end()) {
            names.push_back(*line.speaker);
        }
    }
    return names.empty() ? std::string(unknown) : notesText::join(names, ", ");
}

std::string languageName(const std::optional<std::string>& language, std::string_view unknown) {
    // The unknown text is used both when no language is given and when LanguageNames has no
    // English name for the code.
    const auto name = language ? LanguageNames::english(*language) : std::nullopt;
    return name ? *name : std::string(unknown);
}

Values words(const std::optional<std::string>& language, const NotesSettings& settings) {
    const auto& table = settings.words();
    auto found = table.end();
    if (language) {
        std::string normalised = *language;
        // "pt_BR" becomes "pt-BR", and only its first non-empty piece, "pt", is lower-cased and
        // looked up; an unmatched first piece falls back to "en", and no later piece is tried.
        std::replace(normalised.begin(), normalised.end(), '_', '-');
        for (const auto piece : notesText::split(normalised, "-")) {
            if (piece.empty()) continue;
            found = table.find(notesText::lowercased(piece));
            break;
        }
    }
    if (found == table.end()) found = table.find("en");
    Values values;
    // With neither the language nor "en" in the table, no word_ keys are set at all.
    if (found == table.end()) return values;
    for (const auto& [key, text] : found->second) values["word_" + key] = text;
    return values;
}

Values values(const std::vector<OutlineLine>& lines, const std::optional<std::string>& language,
              const NotesSettings& settings) {
    Values values = words(language, settings);
    const auto notIdentified = values.find("word_notIdentified");
    const std::string unknownSpeakers =
        notIdentified != values.end() ? notIdentified->second : settings.unknownSpeakers();
    values["language"] = languageName(language, settings.unknownLanguage());
    values["speakers"] = speakers(lines, unknownSpeakers);
    values["transcript"] = transcript(lines);
    return values;
}

std::string fill(std::string_view templateText, const Values& values) {
    std::string filled;
    filled.reserve(templateText.size());
    std::size_t index = 0;
    while (index < templateText.size()) {
        const auto placeholder = placeholderAt(templateText, index);
        if (!placeholder) {
            // Bytes are copied one at a time; since "{{" and "}}" are ASCII, multi-byte UTF-8
            // passes through unchanged.
            filled += templateText[index++];
            continue;
        }
        const auto& [key, end] = *placeholder;
        const auto value = values.find(std::string(key));
        filled += value != values.end() ? std::string_view(value->second)
                                        : templateText.substr(index, end - index);
        index = end;
    }
    return filled;
}

NotesQuestion direct(const OutlineRun& run, const std::vector<OutlineLine>& lines,
                     const std::optional<std::string>& language, const NotesSettings& settings) {
    const Values all = values(lines, language, settings);
    // The direct question is the filled system text, two parts (the transcript block and the
    // prompt), the cache flag from the settings and the run's token cap.
    return NotesQuestion{fill(run.system(), all),
                         {fill(run.transcriptBlock(), all), fill(run.prompt(), all)},
                         settings.cacheTranscript(),
                         run.maxTokens()};
}

NotesQuestion stage1(const OutlineRun& run, const NotesLongRecording& longRecording,
                     const std::vector<OutlineLine>& chunk, std::int64_t number, std::int64_t total,
                     Values values) {
    // `values` arrives by value, so the per-chunk keys do not leak into the caller's shared map.
    values["n"] = std::to_string(number);
    values["total"] = std::to_string(total);
    values["chunk"] = transcript(chunk);
    return NotesQuestion{fill(run.system(), values),
                         {fill(longRecording.stage1(), values)},
                         false,
                         longRecording.maxTokens()};
}

NotesQuestion stage2(const OutlineRun& run, const NotesLongRecording& longRecording,
                     const std::vector<std::string>& facts, Values values) {
    // "total" is reset to the number of facts; it is the same count as the stage-one chunks.
    values["total"] = std::to_string(facts.size());
    values["all_stage1_outputs_concatenated"] = notesText::join(facts, "\n\n");
    return NotesQuestion{fill(run.system(), values),
                         {fill(longRecording.stage2Block(), values), fill(run.prompt(), values)},
                         false,
                         run.maxTokens()};
}

std::vector<std::vector<OutlineLine>> chunks(const std::vector<OutlineLine>& lines,
                                             const std::vector<std::int64_t>& costs,
                                             std::int64_t chunk, std::int64_t overlap) {
    std::vector<const OutlineLine*> kept;
    std::vector<std::int64_t> cost;
    // Lines are paired with costs up to the shorter of the two vectors, and a blank line is
    // dropped together with its cost.
    for (std::size_t i = 0; i < std::min(lines.size(), costs.size()); ++i) {
        if (notesText::isBlank(lines[i].text)) continue;
        kept.push_back(&lines[i]);
        cost.push_back(costs[i]);
    }
    std::vector<std::vector<OutlineLine>> windows;
    std::size_t start = 0;
    while (start < kept.size()) {
        // Every window takes its first line whatever it costs, so a budget of zero or below still
        // advances one line per window.
        std::int64_t total = cost[start];
        std::size_t end = start + 1;
        while (end < kept.size() && fitsWithin(total, cost[end], chunk)) {
            total = addClamped(total, cost[end++]);
        }
        auto& window = windows.emplace_back();
        for (std::size_t i = start; i < end; ++i) window.push_back(*kept[i]);
        // The loop ends only after a window has taken the last line.
        if (end == kept.size()) break;
        std::int64_t repeated = 0;
        while (end > start + 1 && fitsWithin(repeated, cost[end - 1], overlap)) {
            repeated = addClamped(repeated, cost[--end]);
        }
        start = end;
    }
    return windows;
}

}  // namespace kavri::OutlinePrompt
