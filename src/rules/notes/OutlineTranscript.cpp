/*
 * Builds the transcript lines for the notes by paging through stored segments and then, when
 * speaker turns exist, labelling each line with its speaker. lines asks the page reader for the
 * page after ordinal -1, appends that page's readable segments and follows nextAfterOrdinal until
 * it is absent or not a whole number. Deleted segments are skipped, and sample positions become
 * milliseconds. stored writes a generated outline's markdown and format warning as a JSON record
 * in the platform style.
 */
#include "rules/notes/OutlineTranscript.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/json/JsonWriter.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {

namespace {

constexpr const char* stalledRefusal = "the transcript pages do not move forward";
constexpr const char* deletedState = "deletedTombstone";

// The largest end sample whose rounding up to milliseconds stays within 64 bits.
constexpr std::int64_t largestEndSample =
    std::numeric_limits<std::int64_t>::max() - (OutlineTranscript::samplesPerMillisecond - 1);

// The refusal of an unreadable segment: its keys in ascending order with their value types,
// as ["endSample: string", "sequence: number"].
[[noreturn]] void refuseSegment(const Json& segment) {
    // A non-object segment gives the list "[]". Sorting keeps the sentence the same whatever order
    // the keys arrive in.
    std::vector<std::string> entries;
    if (segment.is_object()) {
        for (const auto& [key, value] : segment.items()) {
            entries.push_back(key + ": " + value.type_name());
        }
    }
    std::sort(entries.begin(), entries.end());
    std::string list = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) list += ", ";
        list += '"' + entries[i] + '"';
    }
    list += ']';
    throw KavriRulesError::refused(
        "a transcript line lacks a readable sequence, text or samples: " + list);
}

// Missing keys and values that are not whole 64-bit numbers both come back empty.
std::optional<std::int64_t> wholeMember(const Json& segment, const char* key) {
    const Json* value = member(segment, key);
    return value == nullptr ? std::nullopt : wholeInt64(*value);
}

// The segment's line, or none for a segment the person deleted.
std::optional<OutlineLine> readSegment(const Json& segment) {
    // All four readable parts are checked before editState, so even a deleted segment must be
    // readable or it refuses the whole read.
    const auto sequence = wholeMember(segment, "sequence");
    const Json* text = member(segment, "text");
    const auto startSample = wholeMember(segment, "startSample");
    const auto endSample = wholeMember(segment, "endSample");
    if (!sequence || text == nullptr || !text->is_string() || !startSample || !endSample ||
        *endSample > largestEndSample) {
        refuseSegment(segment);
    }
    const Json* state = member(segment, "editState");
    if (state != nullptr && state->is_string() &&
        state->get_ref<const std::string&>() == deletedState) {
        return std::nullopt;
    }
    // Start samples round down and end samples round up, so a line never shrinks: with N samples
    // per millisecond, start N-1 gives 0 ms and end N+1 gives 2 ms. The endSample bound keeps the
    // round-up sum within 64 bits, and the speaker is left empty here.
    constexpr auto perMs = OutlineTranscript::samplesPerMillisecond;
    return OutlineLine{*sequence, std::nullopt, text->get<std::string>(), *startSample / perMs,
                       (*endSample + perMs - 1) / perMs};
}

void appendLines(const Json& page, std::vector<OutlineLine>& lines) {
    const Json* segments = member(page, "segments");
    // A page without a segments array adds no lines, but its nextAfterOrdinal is still followed.
    if (segments == nullptr || !segments->is_array()) return;
    for (const auto& segment : *segments) {
        if (auto line = readSegment(segment)) lines.push_back(std::move(*line));
    }
}

std::vector<OutlineLine> labelled(std::vector<OutlineLine> lines,
                                  const std::vector<OutlineSpeakerTurn>& turns,
                                  const OutlineSpeakers::Names& names) {
    // The fallback to 0 is there only because line times are optional; lines from readSegment
    // always carry both. Labels come back one per span in the same order, so index i matches line
    // i.
    std::vector<OutlineSpeakers::Span> spans;
    spans.reserve(lines.size());
    for (const auto& line : lines)
        spans.emplace_back(line.startMs.value_or(0), line.endMs.value_or(0));
    auto labels = OutlineSpeakers::labels(spans, turns, names);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].speaker = std::move(labels[i]);
    return lines;
}

}  // namespace

std::vector<OutlineLine> OutlineTranscript::lines(const std::vector<OutlineSpeakerTurn>& turns,
                                                  const OutlineSpeakers::Names& names,
                                                  const PageReader& page) {
    std::vector<OutlineLine> lines;
    // -1 asks for the first page. Each next ordinal must be strictly larger than the last one
    // asked, so a first page answering -1 or less also refuses.
    std::int64_t asked = -1;
    for (;;) {
        const Json current = page(asked);
        appendLines(current, lines);
        const Json* next = member(current, "nextAfterOrdinal");
        const auto after = next == nullptr ? std::nullopt : wholeInt64(*next);
        // An absent or non-whole nextAfterOrdinal ends the paging.
        if (!after) break;
        // A reader that answers the same place again would otherwise be asked forever.
        if (*after <= asked) throw KavriRulesError::refused(stalledRefusal);
        asked = *after;
    }
    // Without turns, every line keeps the empty speaker that readSegment gave it.
    if (turns.empty()) return lines;
    return labelled(std::move(lines), turns, names);
}

// Only the outline's format warning and markdown are stored.
std::string OutlineTranscript::stored(const GeneratedOutline& outline) {
    Json record = Json::object();
    record["formatWarning"] = outline.formatWarning;
    record["markdown"] = outline.markdown;
    return JsonWriter::platformStyle(record);
}

}  // namespace kavri
