#pragma once
// The person's output formats as they travel between phone and computer: the formats in the
// person's order and dated removals. Two versions edited apart settle by merged(), which both
// apps run the same way down to the UTF-16 unit, so that their lists converge. Value records;
// every operation is pure and may run on any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"
#include "rules/formats/OutputFormatRecord.hpp"

namespace kavri {

struct OutputFormatsSettled;

class OutputFormatsRecord {
  public:
    static constexpr std::size_t maximumFormats = 32;
    static constexpr std::size_t maximumRemoved = 64;

    // Removal times (canonical UTC text) by format identifier.
    using Removed = std::map<std::string, std::string>;

    // A checked record: at most 32 formats, no identifier twice, at most 64 removals, each of a
    // valid identifier that no format has and dated in canonical UTC. Throws
    // KavriRulesError::refused.
    OutputFormatsRecord(std::vector<OutputFormatRecord> formats, Removed removed);
    // Reads a decoded JSON object of exactly "formats" and "removed". Throws
    // KavriRulesError::refused.
    explicit OutputFormatsRecord(const Json& json);
    // Reads JSON bytes whose top level is an object or an array, then as above. Throws
    // KavriRulesError::refused ("the output formats are not JSON" for anything else).
    static OutputFormatsRecord fromData(std::string_view bytes);

    Json json() const;
    // The JSON bytes, keys sorted by UTF-16 units, no added white space. Throws JsonWriteError.
    std::string data() const;

    // This record merged with another: the later change of each format wins, removals are dated
    // tombstones, the order of the record with the latest change leads; at most 32 formats and
    // the 64 latest removals are kept, then duplicates are folded. Never throws.
    OutputFormatsRecord merged(const OutputFormatsRecord& other) const;
    // The same merge, telling also how many formats and removals the caps dropped.
    OutputFormatsSettled merging(const OutputFormatsRecord& other) const;
    // Formats of equal name and prompts folded into the latest changed one (the greater
    // identifier on equal times); the others become removals dated with their own change.
    OutputFormatsRecord deduplicated() const;
    // The same, telling also how many removals the cap of 64 dropped.
    OutputFormatsSettled deduplicating() const;

    // Exactly YYYY-MM-DDTHH:MM:SS.mmmZ naming a real Gregorian date and time of day.
    static bool isCanonicalUTC(std::string_view text);
    // -1, 0 or 1 as a orders before, with or after b by UTF-16 code units.
    static int compareUTF16(std::string_view a, std::string_view b);

    const std::vector<OutputFormatRecord>& formats() const noexcept { return formats_; }
    const Removed& removed() const noexcept { return removed_; }

    bool operator==(const OutputFormatsRecord&) const = default;

  private:
    static OutputFormatsRecord read(const Json& json);
    std::optional<std::string> latestTime() const;
    std::string orderText() const;
    bool leads(const OutputFormatsRecord& other) const;

    std::vector<OutputFormatRecord> formats_;
    Removed removed_;
};

// A settled record and what its caps cut away.
struct OutputFormatsSettled {
    OutputFormatsRecord record;
    std::size_t droppedFormats = 0;
    std::size_t droppedRemovals = 0;
};

}  // namespace kavri
