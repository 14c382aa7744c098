/*
 * Reads, checks, writes and compares the changes a recording can undergo, each a JSON object of
 * seven exact keys whose "kind" word picks one of eight readers through kindTable. A reader turns
 * the "subject", "madeFrom" and "value" cells into one alternative of Change::Kind, and the
 * constructor then runs requireChange, whose Admission visitor holds the rules of each kind.
 * json() goes the other way: the Cells visitor fills the three cells, and word() finds the kind
 * word by variant index, so kindTable's rows must stay in the variant's order. Texts compare by
 * canonical equivalence through sameText, both in admission and in equality.
 */
#include "backend/recordings/PrivateBetaRecordingChange.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/text/UnicodeNormalization.hpp"

namespace kavri {

namespace {

using operationrecord::hasExactKeys;
using operationrecord::KeySet;
using operationrecord::refuse;
using operationrecord::require;
using Change = PrivateBetaRecordingChange;
using Edit = Change::TranscriptEdit;

// The only editState words readSegment takes, matched byte for byte rather than by NFC form.
constexpr std::array<std::string_view, 3> editStates = {"machine", "edited", "deletedTombstone"};

// Canonical equivalence: equal NFC forms.
bool sameText(std::string_view a, std::string_view b) {
    // Equal bytes answer at once; only different bytes pay for two normalizations.
    return a == b || unicode::nfc(a) == unicode::nfc(b);
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent texts are the same and one absent text differs from any present one, so null to
    // null is no change.
    if (!a || !b) return !a && !b;
    return sameText(std::string_view(*a), std::string_view(*b));
}

// An exact match for std::string, which would otherwise convert equally well to string_view and to
// optional and make the call ambiguous.
bool sameText(const std::string& a, const std::string& b) {
    return sameText(std::string_view(a), std::string_view(b));
}

bool isRevisionID(std::string_view text) {
    return PrivateBetaRecordingRecord::storeIdentifier(text);
}

// An absent text is always admitted; a present one must pass the record's text rule with the given
// maximum.
bool isAdmittedText(const std::optional<std::string>& text, std::size_t maximum) {
    return !text || PrivateBetaRecordingRecord::admittedText(*text, maximum);
}

// Ranges tested unsigned, so that a negative number falls outside.
bool below(std::int64_t value, std::uint64_t limit) {
    // A negative value wraps to a huge unsigned one: -1 becomes 2^64 - 1, which is below no limit.
    return static_cast<std::uint64_t>(value) < limit;
}

std::int64_t integer(const Json* value) {
    const auto number = exactInt(value);
    require(number.has_value());
    return *number;
}

// Returns a reference into the Json, valid only while that Json lives; callers that keep the text
// copy it.
const std::string& text(const Json* value) {
    require(value != nullptr && value->is_string());
    return value->get_ref<const std::string&>();
}

// A missing cell (null pointer) is refused, JSON null reads as absent, and anything else must be a
// text.
std::optional<std::string> optionalString(const Json* value) {
    require(value != nullptr);
    if (value->is_null()) return std::nullopt;
    return text(value);
}

// Same rule as optionalString, for whole numbers.
std::optional<std::int64_t> optionalInt(const Json* value) {
    require(value != nullptr);
    if (value->is_null()) return std::nullopt;
    return integer(value);
}

bool boolean(const Json* value) {
    require(value != nullptr && value->is_boolean());
    return value->get<bool>();
}

void requireNull(const Json* value) {
    require(value != nullptr && value->is_null());
}

UtcMilliseconds utc(const Json* value) {
    const auto time = PrivateBetaOperationUTC::date(text(value));
    require(time.has_value());
    return *time;
}

Json optionalJson(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json optionalJson(const std::optional<std::int64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// position is the segment's index in its list, and its "sequence" must equal it, so the third
// segment must say 2. Samples need start >= 0 and end > start, so every segment spans at least one
// sample; text is limited in bytes, not characters. Source sequences must each be non-negative,
// but their order and duplicates are not checked.
Edit::Segment readSegment(const Json& json, std::int64_t position) {
    static const KeySet keys = {"sequence", "startSample", "endSample",
                                "text",     "editState",   "sourceSequences"};
    require(hasExactKeys(json, keys));
    require(integer(member(json, "sequence")) == position);
    const std::int64_t start = integer(member(json, "startSample"));
    require(start >= 0);
    const std::int64_t end = integer(member(json, "endSample"));
    require(end > start);
    const std::string& words = text(member(json, "text"));
    require(words.size() <= Edit::maximumTextBytes);
    const std::string& state = text(member(json, "editState"));
    require(std::find(editStates.begin(), editStates.end(), state) != editStates.end());
    const Json* sources = member(json, "sourceSequences");
    require(sources->is_array());
    std::vector<std::int64_t> sourceSequences;
    sourceSequences.reserve(sources->size());
    for (const Json& source : *sources) {
        const std::int64_t sequence = integer(&source);
        require(sequence >= 0);
        sourceSequences.push_back(sequence);
    }
    return {position, start, end, words, state, std::move(sourceSequences)};
}

// The subject of a speaker change: "speakersRevisionId" and "speaker".
std::pair<std::string, std::int64_t> readSpeakerSubject(const Json* subject) {
    static const KeySet keys = {"speakersRevisionId", "speaker"};
    require(subject != nullptr && hasExactKeys(*subject, keys));
    return {text(member(*subject, "speakersRevisionId")), integer(member(*subject, "speaker"))};
}

// Pointers into the change's JSON; they are not owned and must not outlive it.
struct KindCells {
    const Json* subject;
    const Json* madeFrom;
    const Json* value;
};

using KindReader = Change::Kind (*)(const KindCells&);

// Kinds without a subject require it to be JSON null, matching the null that Cells writes for
// them.
Change::Kind readTitle(const KindCells& cells) {
    requireNull(cells.subject);
    return Change::Title{optionalString(cells.madeFrom), optionalString(cells.value)};
}

Change::Kind readArchived(const KindCells& cells) {
    requireNull(cells.subject);
    return Change::Archived{boolean(cells.madeFrom), boolean(cells.value)};
}

Change::Kind readTranscriptEdit(const KindCells& cells) {
    requireNull(cells.subject);
    // The revision text is copied before Edit::read parses the value cell.
    std::string from = text(cells.madeFrom);
    return Change::TranscriptEdited{std::move(from), Edit::read(cells.value)};
}

Change::Kind readTranscriptChoice(const KindCells& cells) {
    requireNull(cells.subject);
    return Change::TranscriptChoice{text(cells.madeFrom), text(cells.value)};
}

Change::Kind readSpeakerName(const KindCells& cells) {
    auto [revision, speaker] = readSpeakerSubject(cells.subject);
    return Change::SpeakerName{std::move(revision), speaker, optionalString(cells.madeFrom),
                               optionalString(cells.value)};
}

Change::Kind readLineCorrection(const KindCells& cells) {
    static const KeySet keys = {"speakersRevisionId", "transcriptRevisionId", "segment"};
    require(cells.subject != nullptr && hasExactKeys(*cells.subject, keys));
    // The line's segment number and both speakers are only read here; their ranges are checked by
    // Admission.
    return Change::LineCorrection{text(member(*cells.subject, "speakersRevisionId")),
                                  text(member(*cells.subject, "transcriptRevisionId")),
                                  integer(member(*cells.subject, "segment")),
                                  optionalInt(cells.madeFrom), optionalInt(cells.value)};
}

Change::Kind readReviewDismissed(const KindCells& cells) {
    requireNull(cells.subject);
    requireNull(cells.madeFrom);
    // A dismissal carries only its sequence, in the value cell.
    return Change::ReviewDismissed{integer(cells.value)};
}

Change::Kind readDelete(const KindCells& cells) {
    requireNull(cells.subject);
    requireNull(cells.madeFrom);
    // A delete has no cells: all three must be null.
    requireNull(cells.value);
    return Change::Delete{};
}

// One row per kind: the word written in "kind" and the reader for its cells. read() searches the
// rows by word, and word() indexes them by variant index.
struct KindRow {
    std::string_view word;
    KindReader read;
};

// In the variant's order.
constexpr std::array<KindRow, std::variant_size_v<Change::Kind>> kindTable = {{
    {"title", readTitle},
    {"archived", readArchived},
    {"transcript_edit", readTranscriptEdit},
    {"transcript_choice", readTranscriptChoice},
    {"speaker_name", readSpeakerName},
    {"line_correction", readLineCorrection},
    {"review_dismissed", readReviewDismissed},
    {"delete", readDelete},
}};

// Whether a kind is a real, well-formed change. Most kinds must move to a different value, with
// texts compared by NFC form, so a title going from a decomposed to a composed "é" is no change.
// TranscriptEdited checks only its three revision identifiers; its segments are checked only when
// read by readSegment.
struct Admission {
    bool operator()(const Change::Title& kind) const {
        return !sameText(kind.from, kind.to) &&
               isAdmittedText(kind.from, Change::maximumTitleScalars) &&
               isAdmittedText(kind.to, Change::maximumTitleScalars);
    }
    bool operator()(const Change::Archived& kind) const { return kind.from != kind.to; }
    bool operator()(const Change::TranscriptEdited& kind) const {
        return isRevisionID(kind.from) && isRevisionID(kind.edit.revisionID()) &&
               isRevisionID(kind.edit.parentRevisionID());
    }
    bool operator()(const Change::TranscriptChoice& kind) const {
        return !sameText(kind.from, kind.to) && isRevisionID(kind.from) && isRevisionID(kind.to);
    }
    bool operator()(const Change::SpeakerName& kind) const {
        return !sameText(kind.from, kind.to) && isRevisionID(kind.speakersRevisionID) &&
               below(kind.speaker, Change::speakerLimit) &&
               isAdmittedText(kind.from, Change::maximumSpeakerNameScalars) &&
               isAdmittedText(kind.to, Change::maximumSpeakerNameScalars);
    }
    bool operator()(const Change::LineCorrection& kind) const {
        // No speaker is allowed; a present one must be at least 0 and under speakerLimit.
        const auto speaker = [](const std::optional<std::int64_t>& value) {
            return !value || below(*value, Change::speakerLimit);
        };
        // from and to are compared as plain optionals, so null to speaker 0 is a change.
        return kind.from != kind.to && isRevisionID(kind.speakersRevisionID) &&
               isRevisionID(kind.transcriptRevisionID) && speaker(kind.from) && speaker(kind.to) &&
               below(kind.segment, Change::segmentLimit);
    }
    // Sequences start at 1, as for changes themselves.
    bool operator()(const Change::ReviewDismissed& kind) const { return kind.sequence >= 1; }
    bool operator()(const Change::Delete&) const { return true; }
};

// The "subject", "madeFrom" and "value" cells of a kind.
struct Cells {
    // Each cell starts as null and a kind sets only the cells it uses, so the rest are written as
    // the null its reader requires.
    Json subject = nullptr;
    Json madeFrom = nullptr;
    Json value = nullptr;

    void operator()(const Change::Title& kind) {
        madeFrom = optionalJson(kind.from);
        value = optionalJson(kind.to);
    }
    void operator()(const Change::Archived& kind) {
        madeFrom = kind.from;
        value = kind.to;
    }
    void operator()(const Change::TranscriptEdited& kind) {
        madeFrom = kind.from;
        value = kind.edit.json();
    }
    void operator()(const Change::TranscriptChoice& kind) {
        madeFrom = kind.from;
        value = kind.to;
    }
    void operator()(const Change::SpeakerName& kind) {
        subject = Json::object(
            {{"speakersRevisionId", kind.speakersRevisionID}, {"speaker", kind.speaker}});
        madeFrom = optionalJson(kind.from);
        value = optionalJson(kind.to);
    }
    void operator()(const Change::LineCorrection& kind) {
        subject = Json::object({{"speakersRevisionId", kind.speakersRevisionID},
                                {"transcriptRevisionId", kind.transcriptRevisionID},
                                {"segment", kind.segment}});
        madeFrom = optionalJson(kind.from);
        value = optionalJson(kind.to);
    }
    // Only the value cell is set; subject and madeFrom stay null.
    void operator()(const Change::ReviewDismissed& kind) { value = kind.sequence; }
    void operator()(const Change::Delete&) {}
};

// The checks every change passes, whether built directly or read: a sequence from 1 up, a
// recording identifier of 32 lower-case hex digits, and an admitted kind.
void requireChange(std::int64_t sequence, const std::string& recordingID,
                   const Change::Kind& kind) {
    require(sequence >= 1);
    require(CompanionValidation::isLowerHex(recordingID, 32));
    require(Change::admitted(kind));
}

}  // namespace

// ---- Transcript edit ----

Edit::Segment::Segment(std::int64_t sequence, std::int64_t startSample, std::int64_t endSample,
                       std::string text, std::string editState,
                       std::vector<std::int64_t> sourceSequences)
    : sequence(sequence),
      startSample(startSample),
      endSample(endSample),
      text(std::move(text)),
      editState(std::move(editState)),
      sourceSequences(std::move(sourceSequences)) {}

// Texts and edit states compare by NFC form; source sequences compare in order, element by
// element.
bool Edit::Segment::operator==(const Segment& other) const {
    return sequence == other.sequence && startSample == other.startSample &&
           endSample == other.endSample && sameText(text, other.text) &&
           sameText(editState, other.editState) && sourceSequences == other.sourceSequences;
}

// Cuts the time to whole milliseconds, then builds as the UtcMilliseconds form does.
Edit::TranscriptEdit(std::string revisionID, std::string parentRevisionID,
                     std::chrono::system_clock::time_point createdAt, std::vector<Segment> segments)
    : TranscriptEdit(std::move(revisionID), std::move(parentRevisionID),
                     PrivateBetaOperationUTC::canonical(createdAt), std::move(segments)) {}

Edit::TranscriptEdit(std::string revisionID, std::string parentRevisionID,
                     UtcMilliseconds createdAt, std::vector<Segment> segments)
    : revisionID_(std::move(revisionID)),
      parentRevisionID_(std::move(parentRevisionID)),
      createdAt_(createdAt),
      segments_(std::move(segments)) {}

// The segment count is checked against maximumSegments before any segment is read, and each
// segment gets its list index as the sequence it must carry.
Edit Edit::read(const Json* json) {
    static const KeySet keys = {"revisionId", "parentRevisionId", "createdAtUtc", "segments"};
    require(json != nullptr && hasExactKeys(*json, keys));
    std::string revisionID = text(member(*json, "revisionId"));
    std::string parentRevisionID = text(member(*json, "parentRevisionId"));
    const UtcMilliseconds createdAt = utc(member(*json, "createdAtUtc"));
    const Json* list = member(*json, "segments");
    require(list->is_array() && list->size() <= maximumSegments);
    std::vector<Segment> segments;
    segments.reserve(list->size());
    for (const Json& segment : *list) {
        segments.push_back(readSegment(segment, static_cast<std::int64_t>(segments.size())));
    }
    return {std::move(revisionID), std::move(parentRevisionID), createdAt, std::move(segments)};
}

// Writes the same four keys read() requires, with the time as its UTC text.
Json Edit::json() const {
    Json segments = Json::array();
    for (const auto& segment : segments_) {
        segments.push_back(Json::object({{"sequence", segment.sequence},
                                         {"startSample", segment.startSample},
                                         {"endSample", segment.endSample},
                                         {"text", segment.text},
                                         {"editState", segment.editState},
                                         {"sourceSequences", segment.sourceSequences}}));
    }
    return Json::object({{"revisionId", revisionID_},
                         {"parentRevisionId", parentRevisionID_},
                         {"createdAtUtc", PrivateBetaOperationUTC::string(createdAt_)},
                         {"segments", std::move(segments)}});
}

// Identifiers compare by NFC form; the times must be the same millisecond.
bool Edit::operator==(const TranscriptEdit& other) const {
    return sameText(revisionID_, other.revisionID_) &&
           sameText(parentRevisionID_, other.parentRevisionID_) && createdAt_ == other.createdAt_ &&
           segments_ == other.segments_;
}

// ---- Kinds ----

bool Change::Title::operator==(const Title& other) const {
    return sameText(from, other.from) && sameText(to, other.to);
}

bool Change::TranscriptEdited::operator==(const TranscriptEdited& other) const {
    return sameText(from, other.from) && edit == other.edit;
}

bool Change::TranscriptChoice::operator==(const TranscriptChoice& other) const {
    return sameText(from, other.from) && sameText(to, other.to);
}

bool Change::SpeakerName::operator==(const SpeakerName& other) const {
    return sameText(speakersRevisionID, other.speakersRevisionID) && speaker == other.speaker &&
           sameText(from, other.from) && sameText(to, other.to);
}

// The speakers are numbers, compared as they are.
bool Change::LineCorrection::operator==(const LineCorrection& other) const {
    return sameText(speakersRevisionID, other.speakersRevisionID) &&
           sameText(transcriptRevisionID, other.transcriptRevisionID) && segment == other.segment &&
           from == other.from && to == other.to;
}

// ---- Change ----

PrivateBetaRecordingChange::PrivateBetaRecordingChange(
    std::int64_t sequence, std::string recordingID, Kind kind,
    std::chrono::system_clock::time_point createdAt)
    : PrivateBetaRecordingChange(sequence, std::move(recordingID), std::move(kind),
                                 PrivateBetaOperationUTC::canonical(createdAt)) {}

// The fields are set first, then requireChange checks them, so no change object exists in a state
// that breaks its rules.
PrivateBetaRecordingChange::PrivateBetaRecordingChange(std::int64_t sequence,
                                                       std::string recordingID, Kind kind,
                                                       UtcMilliseconds createdAt)
    : sequence_(sequence),
      recordingID_(std::move(recordingID)),
      kind_(std::move(kind)),
      createdAt_(createdAt) {
    requireChange(sequence_, recordingID_, kind_);
}

// The seven keys must all be present with no others; sequence, recording identifier and time are
// read before the kind, and any failing read refuses the whole change.
PrivateBetaRecordingChange PrivateBetaRecordingChange::read(const Json& json) {
    static const KeySet keys = {"sequence", "recordingId", "kind",        "subject",
                                "madeFrom", "value",       "createdAtUtc"};
    require(hasExactKeys(json, keys));
    const std::int64_t sequence = integer(member(json, "sequence"));
    std::string recordingID = text(member(json, "recordingId"));
    const UtcMilliseconds createdAt = utc(member(json, "createdAtUtc"));
    const std::string& word = text(member(json, "kind"));
    const auto row = std::find_if(kindTable.begin(), kindTable.end(),
                                  [&](const KindRow& candidate) { return candidate.word == word; });
    // A kind word outside the table is refused.
    if (row == kindTable.end()) refuse();
    Kind kind =
        row->read({member(json, "subject"), member(json, "madeFrom"), member(json, "value")});
    // The braces call the UtcMilliseconds constructor, which runs requireChange, so a read change
    // passes the same rules as a built one.
    return {sequence, std::move(recordingID), std::move(kind), createdAt};
}

// The Cells visitor fills the kind's three cells, and the other keys come straight from the
// fields.
Json PrivateBetaRecordingChange::json() const {
    Cells cells;
    std::visit(cells, kind_);
    return Json::object({{"sequence", sequence_},
                         {"recordingId", recordingID_},
                         {"kind", std::string(word(kind_))},
                         {"subject", std::move(cells.subject)},
                         {"madeFrom", std::move(cells.madeFrom)},
                         {"value", std::move(cells.value)},
                         {"createdAtUtc", PrivateBetaOperationUTC::string(createdAt_)}});
}

std::string_view PrivateBetaRecordingChange::word(const Kind& kind) noexcept {
    // The variant index picks the row, which holds only while kindTable stays in the variant's
    // order.
    return kindTable[kind.index()].word;
}

bool PrivateBetaRecordingChange::admitted(const Kind& kind) {
    // Dispatches to the Admission rule for the held alternative.
    return std::visit(Admission{}, kind);
}

}  // namespace kavri
