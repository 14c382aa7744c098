#pragma once
// A stored transcript turned into the lines a notes prompt takes, and written notes turned into
// the small record kept for a recording. Pure functions over the page reader the caller gives;
// any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"
#include "rules/notes/GeneratedOutline.hpp"
#include "rules/notes/OutlineLine.hpp"
#include "rules/notes/OutlineSpeakers.hpp"

namespace kavri {

struct OutlineTranscript {
    // Samples per millisecond of the stored positions.
    static constexpr std::int64_t samplesPerMillisecond = 16;

    // Answers the page after an ordinal (-1 for the first page): an object with "segments" and,
    // when more follow, "nextAfterOrdinal". May throw.
    using PageReader = std::function<Json(std::int64_t afterOrdinal)>;

    // Reads every page into lines, skipping segments the person deleted, with times in
    // milliseconds (start rounded down, end up) and, when there are turns, each line labelled
    // with its one speaker. Throws KavriRulesError::refused for a segment without a readable
    // "sequence", "text" or samples (naming the segment's keys and value types) and for a
    // "nextAfterOrdinal" not greater than the ordinal its page was asked with; passes on what
    // the reader throws. Calls the reader on the caller's thread.
    static std::vector<OutlineLine> lines(const std::vector<OutlineSpeakerTurn>& turns,
                                          const OutlineSpeakers::Names& names,
                                          const PageReader& page);

    // The kept notes record {"formatWarning", "markdown"}, keys sorted, no added white space.
    // Throws JsonWriteError.
    static std::string stored(const GeneratedOutline& outline);
};

}  // namespace kavri
