/*
 * Holds a person's list of output formats together with removals, each removal being an identifier
 * and its removal time, and reconciles two such lists. The constructor refuses oversized lists,
 * repeated identifiers, and removals that name a listed format or carry a non-canonical time; read
 * and fromData reach it from JSON. merging keeps the latest format or removal for each identifier
 * across both records. It orders the result after the leading record, trims removals to the cap,
 * and then runs deduplicating, which folds named formats with equal name and prompts into
 * removals. Both report how many entries the caps dropped.
 */
#include "rules/formats/OutputFormatsRecord.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

namespace {

constexpr const char* recordRefusal =
    "the output formats hold too many, a format twice or a removal that is not one";
constexpr const char* shapeRefusal = "the output formats are not exactly formats and removed";
constexpr const char* removalTimeRefusal = "an output format's removal time is not text";
constexpr const char* notJsonRefusal = "the output formats are not JSON";

// Deeper than any record can be, as deep as the phone's reader goes.
constexpr std::size_t maximumJsonDepth = 512;

[[noreturn]] void refuse(const char* sentence) {
    throw KavriRulesError::refused(sentence);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// This does no digit check of its own. isCanonicalUTC has already matched every digit position
// before it calls this.
int number(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be between 1 and 12, which isCanonicalUTC checks first. February has 29 days in 2024
// and 2000, but 28 in 2100.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Comparing the strings orders times correctly only because canonical UTC text has a fixed width,
// with fields from largest to smallest. For example, "2026-03-09T…" sorts before "2026-03-10T…".
bool isLater(const std::string& time, const std::string& than) {
    return time > than;
}

using RemovalEntry = std::pair<std::string, std::string>;  // identifier, time

// The removals to keep: latest first, equal times by identifier ascending, the first 64.
OutputFormatsRecord::Removed keptRemovals(std::vector<RemovalEntry> entries, std::size_t& dropped) {
    std::sort(entries.begin(), entries.end(), [](const RemovalEntry& a, const RemovalEntry& b) {
        if (a.second != b.second) return isLater(a.second, b.second);
        return OutputFormatsRecord::compareUTF16(a.first, b.first) < 0;
    });
    // dropped counts the oldest entries that fall past maximumRemoved. With a cap of 64 and 70
    // entries, 64 are kept and dropped is 6.
    const std::size_t kept = std::min(entries.size(), OutputFormatsRecord::maximumRemoved);
    dropped = entries.size() - kept;
    return OutputFormatsRecord::Removed(entries.begin(),
                                        entries.begin() + static_cast<std::ptrdiff_t>(kept));
}

// The merge's working entry of one identifier: its winning format, or its removal.
struct Entry {
    // format is empty when the identifier's latest event is a removal. time is then the removal
    // time; otherwise it is the format's changedAtUtc.
    std::optional<OutputFormatRecord> format;
    std::string time;
};

// Whether format f of equal time replaces format g: the greater prompts key, then name.
bool winsTie(const OutputFormatRecord& f, const OutputFormatRecord& g) {
    // compareUTF16 returns 1 only when the first value is greater. Equal prompts keys therefore
    // fall through to the names, with an absent name compared as empty. Fully equal formats do not
    // replace each other, so the first one added stays.
    const int prompts = OutputFormatsRecord::compareUTF16(f.promptsKey(), g.promptsKey());
    if (prompts != 0) return prompts == 1;
    return OutputFormatsRecord::compareUTF16(f.name().value_or(""), g.name().value_or("")) == 1;
}

class EntryMap {
  public:
    void add(const OutputFormatRecord& f) {
        const auto found = entries_.find(f.id());
        if (found == entries_.end()) {
            entries_.emplace(f.id(), Entry{f, f.changedAtUtc()});
            return;
        }
        Entry& entry = found->second;
        // A format replaces an entry only if it is strictly later, or if it has the same time and
        // beats a format in winsTie. At equal time a format never replaces a removal.
        const bool replaces =
            isLater(f.changedAtUtc(), entry.time) ||
            (f.changedAtUtc() == entry.time && entry.format && winsTie(f, *entry.format));
        if (replaces) entry = Entry{f, f.changedAtUtc()};
    }

    void add(const std::string& id, const std::string& time) {
        const auto found = entries_.find(id);
        if (found == entries_.end()) {
            entries_.emplace(id, Entry{std::nullopt, time});
        } else if (!isLater(found->second.time, time)) {
            found->second = Entry{std::nullopt, time};
        }
    }

    // Formats are added before removals, and one record never lists an identifier as both. Because
    // ties favour removals in both add methods, the winning entry for each identifier does not
    // depend on which record is added first.
    void add(const OutputFormatsRecord& record) {
        for (const auto& format : record.formats()) add(format);
        for (const auto& [id, time] : record.removed()) add(id, time);
    }

    const Entry& at(const std::string& id) const { return entries_.at(id); }

    // These come out in the map's byte order of identifiers. keptRemovals sorts them again before
    // applying the cap.
    std::vector<RemovalEntry> removals() const {
        std::vector<RemovalEntry> found;
        for (const auto& [id, entry] : entries_) {
            if (!entry.format) found.emplace_back(id, entry.time);
        }
        return found;
    }

  private:
    std::map<std::string, Entry> entries_;
};

}  // namespace

OutputFormatsRecord::OutputFormatsRecord(std::vector<OutputFormatRecord> formats, Removed removed)
    : formats_(std::move(formats)), removed_(std::move(removed)) {
    // A removal must name a valid format identifier that is not in the formats, so no identifier
    // is both listed and removed.
    if (formats_.size() > maximumFormats || removed_.size() > maximumRemoved) refuse(recordRefusal);
    std::set<std::string_view> ids;
    for (const auto& format : formats_) {
        if (!ids.insert(format.id()).second) refuse(recordRefusal);
    }
    for (const auto& [id, time] : removed_) {
        if (!OutlineRun::isFormatID(id) || ids.contains(id) || !isCanonicalUTC(time)) {
            refuse(recordRefusal);
        }
    }
}

OutputFormatsRecord::OutputFormatsRecord(const Json& json) : OutputFormatsRecord(read(json)) {}

// A size of 2, with both keys found, admits no extra member. Here removal times only have to be
// strings; whether they are canonical, and whether each identifier is valid, is checked by the
// constructor.
OutputFormatsRecord OutputFormatsRecord::read(const Json& json) {
    const Json* formats = member(json, "formats");
    const Json* removed = member(json, "removed");
    if (json.size() != 2 || formats == nullptr || !formats->is_array() || removed == nullptr ||
        !removed->is_object()) {
        refuse(shapeRefusal);
    }
    Removed removals;
    for (const auto& [id, time] : removed->items()) {
        if (!time.is_string()) refuse(removalTimeRefusal);
        removals[id] = time.get<std::string>();
    }
    std::vector<OutputFormatRecord> records;
    records.reserve(formats->size());
    // Each element goes through OutputFormatRecord's JSON constructor, so a malformed format
    // throws that record's sentence rather than this one's.
    for (const auto& format : *formats) records.emplace_back(format);
    return OutputFormatsRecord(std::move(records), std::move(removals));
}

OutputFormatsRecord OutputFormatsRecord::fromData(std::string_view bytes) {
    const auto json = JsonReader::plain(bytes, maximumJsonDepth);
    if (!json) refuse(notJsonRefusal);
    return OutputFormatsRecord(*json);
}

Json OutputFormatsRecord::json() const {
    Json formats = Json::array();
    for (const auto& format : formats_) formats.push_back(format.json());
    Json removed = Json::object();
    for (const auto& [id, time] : removed_) removed[id] = time;
    Json object = Json::object();
    object["formats"] = std::move(formats);
    object["removed"] = std::move(removed);
    return object;
}

std::string OutputFormatsRecord::data() const {
    return JsonWriter::platformStyle(json());
}

OutputFormatsRecord OutputFormatsRecord::merged(const OutputFormatsRecord& other) const {
    return merging(other).record;
}

OutputFormatsSettled OutputFormatsRecord::merging(const OutputFormatsRecord& other) const {
    EntryMap entries;
    entries.add(*this);
    entries.add(other);

    // The leading record sets the order: its formats come first in its own order, followed by
    // those that only the other record lists.
    const OutputFormatsRecord& leading = leads(other) ? *this : other;
    const OutputFormatsRecord& following = &leading == this ? other : *this;
    std::vector<OutputFormatRecord> formats;
    std::set<std::string_view> seen;
    std::size_t droppedFormats = 0;
    for (const auto* record : {&leading, &following}) {
        for (const auto& format : record->formats()) {
            // Each identifier is placed once, at its first position, but with the winning entry's
            // content, which may come from the other record. An identifier whose winner is a
            // removal is left out.
            if (!seen.insert(format.id()).second) continue;
            const Entry& entry = entries.at(format.id());
            if (!entry.format) continue;
            // Formats past maximumFormats are counted and dropped. They are not turned into
            // removals.
            if (formats.size() < maximumFormats) {
                formats.push_back(*entry.format);
            } else {
                ++droppedFormats;
            }
        }
    }
    std::size_t droppedRemovals = 0;
    auto removed = keptRemovals(entries.removals(), droppedRemovals);
    // The constructor cannot refuse here: identifiers are unique, removals come only from entries
    // without a format, and both lists are capped. Deduplicating can fold more formats into
    // removals, so its counts are added to rather than replaced.
    auto settled = OutputFormatsRecord(std::move(formats), std::move(removed)).deduplicating();
    settled.droppedFormats += droppedFormats;
    settled.droppedRemovals += droppedRemovals;
    return settled;
}

OutputFormatsRecord OutputFormatsRecord::deduplicated() const {
    return deduplicating().record;
}

OutputFormatsSettled OutputFormatsRecord::deduplicating() const {
    // Survivor of each group of named formats with equal name and prompts, by format index.
    std::map<std::string, std::size_t> survivors;
    // The group key is the name, U+001D, then promptsKey. Only named formats are grouped, so
    // standard formats are never folded.
    const auto groupKey = [](const OutputFormatRecord& format) {
        return *format.name() + '\x1D' + format.promptsKey();
    };
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        const auto& format = formats_[i];
        if (!format.name()) continue;
        const auto [found, fresh] = survivors.emplace(groupKey(format), i);
        if (fresh) continue;
        const auto& survivor = formats_[found->second];
        // The survivor is the format with the latest changedAtUtc. On a tie it is the one with the
        // greater identifier in UTF-16 order, so of two equal-time copies ending in 01 and 02, the
        // one ending in 02 stays.
        const bool better = isLater(format.changedAtUtc(), survivor.changedAtUtc()) ||
                            (format.changedAtUtc() == survivor.changedAtUtc() &&
                             compareUTF16(format.id(), survivor.id()) == 1);
        if (better) found->second = i;
    }

    std::vector<OutputFormatRecord> kept;
    Removed removals = removed_;
    bool folded = false;
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        const auto& format = formats_[i];
        // Each losing format becomes a removal at its own changedAtUtc. A later merge with a
        // record that still lists it at that time therefore keeps it removed, because removals win
        // ties. Kept formats stay in their order.
        if (format.name() && survivors.at(groupKey(format)) != i) {
            removals[format.id()] = format.changedAtUtc();
            folded = true;
        } else {
            kept.push_back(format);
        }
    }
    // If nothing was folded, nothing needs trimming and the record is returned as it is.
    if (!folded) return OutputFormatsSettled{*this};
    std::size_t dropped = 0;
    auto removed =
        keptRemovals(std::vector<RemovalEntry>(removals.begin(), removals.end()), dropped);
    // Folding never drops formats. Only removals beyond maximumRemoved are counted as dropped.
    return OutputFormatsSettled{OutputFormatsRecord(std::move(kept), std::move(removed)), 0,
                                dropped};
}

// This is absent only for a record with no formats and no removals.
std::optional<std::string> OutputFormatsRecord::latestTime() const {
    std::optional<std::string> latest;
    const auto consider = [&latest](const std::string& time) {
        if (!latest || isLater(time, *latest)) latest = time;
    };
    for (const auto& format : formats_) consider(format.changedAtUtc());
    for (const auto& [id, time] : removed_) consider(time);
    return latest;
}

// The identifiers are joined by commas in list order. leads uses this text to break ties between
// records with the same latest time.
std::string OutputFormatsRecord::orderText() const {
    std::string text;
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        if (i > 0) text += ',';
        text += formats_[i].id();
    }
    return text;
}

// A record with any time leads one with none. Equal latest times, including two empty records,
// fall to the greater order text, and if the texts are also equal this record leads.
bool OutputFormatsRecord::leads(const OutputFormatsRecord& other) const {
    const auto mine = latestTime(), theirs = other.latestTime();
    if (mine != theirs) {
        if (!mine || !theirs) return mine.has_value();
        return isLater(*mine, *theirs);
    }
    return compareUTF16(orderText(), other.orderText()) >= 0;
}

// Each '0' in the pattern accepts any digit, and every other character must match exactly.
// "2026-03-05T10:00:00.000Z" passes, while February 30, hour 24 or second 60 fail. The
// milliseconds can be any three digits.
bool OutputFormatsRecord::isCanonicalUTC(std::string_view text) {
    static constexpr std::string_view pattern = "0000-00-00T00:00:00.000Z";
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool fits = pattern[i] == '0' ? isDigit(text[i]) : text[i] == pattern[i];
        if (!fits) return false;
    }
    const int year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
    return number(text, 11, 2) <= 23 && number(text, 14, 2) <= 59 && number(text, 17, 2) <= 59;
}

// The three-way result comes from two utf16Less calls: -1 when a sorts first, 1 when b does, and 0
// when neither does.
int OutputFormatsRecord::compareUTF16(std::string_view a, std::string_view b) {
    const std::string first(a), second(b);
    if (utf16Less(first, second)) return -1;
    return utf16Less(second, first) ? 1 : 0;
}

}  // namespace kavri
