#pragma once
// Speaker turns as the notes see them: numbering the speakers in order of first appearance and
// labelling time spans with the one speaker who talks in them. Pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavri {

// One speaker turn of the speaker stage, in milliseconds.
struct OutlineSpeakerTurn {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::int64_t speaker = 0;  // the number the speaker stage gave

    bool operator==(const OutlineSpeakerTurn&) const = default;
};

struct OutlineSpeakers {
    // The names the person gave, by speaker number.
    using Names = std::map<std::int64_t, std::string>;
    // A time span (start, end) in milliseconds.
    using Span = std::pair<std::int64_t, std::int64_t>;

    // Display numbers from 1, given to speaker numbers in the order the turns first name them.
    static std::map<std::int64_t, std::int64_t> numbers(
        const std::vector<OutlineSpeakerTurn>& turns);

    // One label per span: when the turns overlapping it (touching ends do not overlap) are all
    // of one speaker, that speaker's name, else "Speaker " and its display number; no label for
    // no speaker or several.
    static std::vector<std::optional<std::string>> labels(
        const std::vector<Span>& spans, const std::vector<OutlineSpeakerTurn>& turns,
        const Names& names);
};

}  // namespace kavri
