/*
 * Numbers speakers by their first appearance in the turn list and labels each span with its single
 * overlapping speaker, preferring a given name over "Speaker N". Both functions are pure and
 * rescan every turn for each span.
 */
#include "rules/notes/OutlineSpeakers.hpp"

#include <set>

namespace kavri {

namespace {

// The overlap is half-open, so a turn ending at 1000 and a span starting at 1000 do not overlap.
bool overlaps(const OutlineSpeakerTurn& turn, const OutlineSpeakers::Span& span) {
    return turn.startMs < span.second && span.first < turn.endMs;
}

}  // namespace

std::map<std::int64_t, std::int64_t> OutlineSpeakers::numbers(
    const std::vector<OutlineSpeakerTurn>& turns) {
    std::map<std::int64_t, std::int64_t> display;
    for (const auto& turn : turns) {
        // The size is read before each insertion and emplace keeps the first entry, so turns of
        // speakers 7, 3, 7, 5 number them 7 as 1, 3 as 2 and 5 as 3.
        display.emplace(turn.speaker, static_cast<std::int64_t>(display.size()) + 1);
    }
    return display;
}

std::vector<std::optional<std::string>> OutlineSpeakers::labels(
    const std::vector<Span>& spans, const std::vector<OutlineSpeakerTurn>& turns,
    const Names& names) {
    const auto display = numbers(turns);
    std::vector<std::optional<std::string>> labels;
    labels.reserve(spans.size());
    for (const auto& span : spans) {
        std::set<std::int64_t> speakers;
        for (const auto& turn : turns) {
            if (overlaps(turn, span)) speakers.insert(turn.speaker);
        }
        // A span with no overlapping turn, or with turns of two speakers, gets an empty label.
        if (speakers.size() != 1) {
            labels.emplace_back();
            continue;
        }
        // display.at cannot miss here, because the speaker was taken from the same turns that were
        // numbered.
        const std::int64_t speaker = *speakers.begin();
        const auto name = names.find(speaker);
        labels.emplace_back(name != names.end() ? name->second
                                                : "Speaker " + std::to_string(display.at(speaker)));
    }
    return labels;
}

}  // namespace kavri
