/*
 * Parses and checks the recording record carried by a copy_recording or update_recording
 * operation, and holds the accepted values. The constructor first refuses the wrong stage and
 * oversize input. It then decodes strictly and checks the top-level keys, times, title and gaps
 * itself. Each transcript revision, the speakers object and each outline go to the recordingchecks
 * helpers in that order, because the speaker and outline checks are handed the revision ids
 * gathered from the revisions. Fields are set, and the nested JSON moved into shared storage, only
 * after every check has passed.
 */
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionDeviceName.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/RecordingRecordChecks.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/text/UnicodeNormalization.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/language/LanguageWords.hpp"
#include "rules/notes/OutlinePrompt.hpp"

namespace kavri {

namespace {

using operationrecord::hasExactKeys;
using operationrecord::require;
using operationrecord::requireInt;
using operationrecord::requireText;

// Limit for storeIdentifier, counted in bytes; that equals characters only because every admitted
// byte is ASCII.
constexpr std::size_t maximumStoreIdentifierBytes = 128;
// Limit for provenanceText in UTF-8 bytes, not scalars, so 256 'p' pass while 129 two-byte scalars
// (258 bytes) do not.
constexpr std::size_t maximumProvenanceBytes = 256;
// Compared with the byte size in admittedLanguage.
constexpr std::size_t maximumLanguageCharacters = 64;

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// False for a missing member or a non-string; the comparison is byte for byte with no Unicode
// normalization, so only the exact spelling matches.
bool isTextEqual(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() &&
           value->get_ref<const std::string&>() == expected;
}

// requireText refuses a missing or non-text member, and date() answers empty for any form it does
// not take; the tests show a time without milliseconds is refused.
UtcMilliseconds requireTime(const Json& object, std::string_view key) {
    const auto time = PrivateBetaOperationUTC::date(requireText(object, key));
    require(time.has_value());
    return *time;
}

// Gaps must be half-open, non-empty and rising; touching is allowed but overlap is not. With the
// fixture's {0,100},{100,200}, the second start 100 equals the previous end and passes. If it
// became {50,150}, then 50 < 100 and the record is refused.
std::vector<IndexRange> readGaps(const Json& record) {
    const Json* value = member(record, "gaps");
    // isArrayOfObjects bounds the count: the tests read 4,096 gaps and refuse 4,097.
    require(recordingchecks::isArrayOfObjects(value, PrivateBetaRecordingRecord::maximumGaps));
    // Built once; both keys are required and no other key is allowed.
    static const operationrecord::KeySet gapKeys = {"startSample", "endSample"};
    std::vector<IndexRange> gaps;
    gaps.reserve(value->size());
    for (const Json& gap : *value) {
        require(hasExactKeys(gap, gapKeys));
        const std::int64_t start = requireInt(gap, "startSample");
        // A start of -1 is refused; the tests also show a fractional or boolean value failing
        // requireInt.
        require(start >= 0);
        const std::int64_t end = requireInt(gap, "endSample");
        // end > start rules out an empty gap such as {0,0}.
        require(end > start);
        // Compared only with the previous gap: because every gap lies after the one before,
        // checking neighbours is enough to rule out any overlap.
        require(gaps.empty() || start >= gaps.back().end);
        gaps.push_back({start, end});
    }
    return gaps;
}

}  // namespace

// ---- Origin ----

PrivateBetaRecordingOrigin::PrivateBetaRecordingOrigin(std::string deviceKeyID,
                                                       std::optional<std::string> name)
    : deviceKeyID_(std::move(deviceKeyID)), name_(std::move(name)) {
    // Exactly 64 lower-case hexadecimal digits; upper-case digits or 63 digits make require throw,
    // so no object is built.
    require(CompanionValidation::isLowerHex(deviceKeyID_, 64));
    // The name is checked only when one is given; absence is always allowed.
    require(!name_ || CompanionDeviceName::isAdmitted(*name_));
}

// Gives three outcomes without throwing: {} (invalid), {true, nullopt} (null), or {true, origin}.
// Each value is checked before the constructor runs, so the constructor's require never fires from
// here.
PrivateBetaRecordingOriginReading PrivateBetaRecordingOrigin::read(const Json* value) {
    // A missing member is invalid, unlike an explicit null.
    if (value == nullptr) return {};
    if (value->is_null()) return {true, std::nullopt};
    static const operationrecord::KeySet keys = {"deviceKeyId", "name"};
    // Both keys must be present, so an origin without a name carries "name": null rather than
    // leaving the key out. A third key, or a key with different bytes, makes the reading invalid.
    if (!hasExactKeys(*value, keys)) return {};
    const Json* id = member(*value, "deviceKeyId");
    if (!id->is_string() || !CompanionValidation::isLowerHex(id->get_ref<const std::string&>(), 64))
        return {};
    const Json* name = member(*value, "name");
    // A null name gives an origin without a name, which is distinct from a null origin.
    if (name->is_null())
        return {true, PrivateBetaRecordingOrigin(id->get_ref<const std::string&>(), std::nullopt)};
    if (!name->is_string() || !CompanionDeviceName::isAdmitted(name->get_ref<const std::string&>()))
        return {};
    return {true, PrivateBetaRecordingOrigin(id->get_ref<const std::string&>(),
                                             name->get_ref<const std::string&>())};
}

// Identifiers compare byte for byte. Names must be both absent, or both present and equal after
// NFC.
bool PrivateBetaRecordingOrigin::operator==(const PrivateBetaRecordingOrigin& other) const {
    if (deviceKeyID_ != other.deviceKeyID_ || name_.has_value() != other.name_.has_value())
        return false;
    // The byte comparison short-cuts the common case; otherwise NFC makes "Café" with a composed é
    // equal to "Cafe" plus a combining acute accent.
    return !name_ || *name_ == *other.name_ || unicode::nfc(*name_) == unicode::nfc(*other.name_);
}

// ---- Key sets ----

const PrivateBetaRecordingRecord::KeySet& PrivateBetaRecordingRecord::keys() {
    // Function-local static, built on first call; C++ guarantees thread-safe initialization.
    // hasExactKeys demands all 13, so even a key whose value may be null (speakers, title, origin)
    // must be present.
    static const KeySet set = {"version",   "recordingId", "startedAtUtc", "endedAtUtc",
                               "title",     "archived",    "gaps",         "transcriptRevisions",
                               "speakers",  "outlines",    "origin",       "recordingLeftOut",
                               "audioInput"};
    return set;
}

const PrivateBetaRecordingRecord::KeySet& PrivateBetaRecordingRecord::revisionKeys() {
    static const KeySet set = {"revisionId",    "recordingId",  "parentRevisionId", "engineId",
                               "engineVersion", "backend",      "modelSha256",      "decoding",
                               "module",        "input",        "locale",           "createdAtUtc",
                               "maker",         "sampleRateHz", "totalSamples",     "segments",
                               "languageRuns"};
    return set;
}

const PrivateBetaRecordingRecord::KeySet& PrivateBetaRecordingRecord::segmentKeys() {
    static const KeySet set = {"sequence", "startSample", "endSample",
                               "text",     "editState",   "sourceSequences"};
    return set;
}

const PrivateBetaRecordingRecord::KeySet& PrivateBetaRecordingRecord::languageRunKeys() {
    static const KeySet set = {"startSample", "endSample", "language"};
    return set;
}

const PrivateBetaRecordingRecord::KeySet& PrivateBetaRecordingRecord::speakerKeys() {
    static const KeySet set = {
        "revisionId",   "recordingId", "backendId", "engineRevision",
        "createdAtUtc", "turns",       "names",     "correctedTranscriptRevisionId",
        "corrections"};
    return set;
}

const PrivateBetaRecordingRecord::KeySet& PrivateBetaRecordingRecord::outlineKeys() {
    static const KeySet set = {
        "revisionId",   "parentRevisionId",  "recordingId",    "transcriptRevisionId",
        "backendId",    "engineRevision",    "modelSha256",    "format",
        "promptSha256", "speakerRevisionId", "speakersSha256", "promptVersion",
        "sampling",     "createdAtUtc",      "maker",          "outline"};
    return set;
}

// Membership is case-sensitive, so "decodedaac" or "Original" is refused.
const PrivateBetaRecordingRecord::KeySet& PrivateBetaRecordingRecord::transcriptInputs() {
    static const KeySet set = {"original", "decodedAac"};
    return set;
}

// ---- Text rules ----

bool PrivateBetaRecordingRecord::admittedText(std::string_view text, std::size_t maximum) {
    // Counts Unicode scalars, not bytes or user-perceived characters: "e" followed by a combining
    // acute accent is two scalars.
    std::size_t index = 0, scalars = 0;
    char32_t first = 0, last = 0;
    while (index < text.size()) {
        // decodeNext advances index past the scalar; it answers empty for ill-formed UTF-8, such
        // as a truncated lead byte at the end.
        const auto scalar = utf8::decodeNext(text, index);
        // Any Cc scalar is refused anywhere in the text, which covers tab, line break and C1
        // controls.
        if (!scalar || unicode::isControl(*scalar)) return false;
        // Stops as soon as the count passes maximum, so a long text is not decoded to its end.
        if (++scalars > maximum) return false;
        if (scalars == 1) first = *scalar;
        last = *scalar;
    }
    // Empty text fails on scalars >= 1. Only the two ends are tested for White_Space, so inner
    // spaces are fine, while a trailing no-break space fails.
    return scalars >= 1 && !unicode::isWhiteSpace(first) && !unicode::isWhiteSpace(last);
}

bool PrivateBetaRecordingRecord::storeIdentifier(std::string_view text) {
    // Any byte of 0x80 or above fails the loop below, so multi-byte UTF-8 such as "café" is
    // refused.
    if (text.empty() || text.size() > maximumStoreIdentifierBytes) return false;
    for (const char c : text) {
        if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '_' || c == ':' || c == '-'))
            return false;
    }
    return true;
}

bool PrivateBetaRecordingRecord::provenanceText(std::string_view text) {
    // Unlike admittedText, spaces at either end are allowed and there is no scalar limit; only the
    // byte size is bounded.
    if (text.empty() || text.size() > maximumProvenanceBytes) return false;
    std::size_t index = 0;
    while (index < text.size()) {
        const auto scalar = utf8::decodeNext(text, index);
        // Refuses C0 controls, DEL and C1 (U+007F–U+009F), and the line and paragraph separators;
        // every other well-formed scalar passes.
        if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F) ||
            *scalar == 0x2028 || *scalar == 0x2029)
            return false;
    }
    return true;
}

bool PrivateBetaRecordingRecord::admittedLanguage(std::string_view text) {
    // Every admitted text is ASCII, one character per byte.
    if (text.empty() || text.size() > maximumLanguageCharacters) return false;
    // Only the length is bounded here; the shape of the words is judged by isLanguageWords.
    return isLanguageWords(text);
}

bool PrivateBetaRecordingRecord::outlineProvenance(const Json& outline) {
    // A non-object answers false, and member() then sees no keys.
    if (!outline.is_object()) return false;
    const Json* digest = member(outline, "promptSha256");
    // All three must hold: version and sampling equal the notes prompt constants byte for byte,
    // and the digest is 64 lower-case hex digits; a digest in capitals fails.
    return isTextEqual(member(outline, "promptVersion"), OutlinePrompt::version) &&
           isTextEqual(member(outline, "sampling"), OutlineSampling::fromPrompts) &&
           digest != nullptr && digest->is_string() &&
           CompanionValidation::isLowerHex(digest->get_ref<const std::string&>(), 64);
}

// isJSONBoolean takes a pointer, so a missing member (nullptr) answers false rather than failing.
bool PrivateBetaRecordingRecord::isBool(const Json* value) noexcept {
    return isJSONBoolean(value);
}

// Missing, null and invalid makers all collapse to nullopt, so this cannot tell them apart; read()
// does not throw, so neither does this for an object.
std::optional<PrivateBetaRecordingOrigin> PrivateBetaRecordingRecord::maker(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    return PrivateBetaRecordingOrigin::read(member(object, "maker")).origin;
}

// ---- Reading ----

struct PrivateBetaRecordingRecord::Nested {
    // Filled only by the constructor after every check, by moving out of the parsed tree.
    std::vector<Json> transcriptRevisions;
    std::optional<Json> speakers;
    std::vector<Json> outlines;
};

// nested_ is set at the end of every constructor that returns, so it is non-null on any existing
// record.
const std::vector<Json>& PrivateBetaRecordingRecord::transcriptRevisions() const noexcept {
    return nested_->transcriptRevisions;
}

const std::optional<Json>& PrivateBetaRecordingRecord::speakers() const noexcept {
    return nested_->speakers;
}

const std::vector<Json>& PrivateBetaRecordingRecord::outlines() const noexcept {
    return nested_->outlines;
}

// The request values the record is checked against, and those kept on the record.
struct PrivateBetaRecordingRecord::Expected {
    std::string recordingID;
    std::string recipientDeviceKeyID;
    UtcMilliseconds requestExpiresAt;
    // True only for the copy_recording and update_recording stages; the constructor refuses
    // anything else first.
    bool carried = false;
};

// Delegates so that a record can only be built from what a request supplies.
PrivateBetaRecordingRecord::PrivateBetaRecordingRecord(std::span<const std::uint8_t> plaintext,
                                                       const PrivateBetaOperationRequest& request)
    : PrivateBetaRecordingRecord(
          plaintext,
          Expected{request.recordingID(), request.recipientDeviceKeyID(), request.expiresAt(),
                   request.stage() == PrivateBetaOperationStage::copyRecording ||
                       request.stage() == PrivateBetaOperationStage::updateRecording}) {}

PrivateBetaRecordingRecord::PrivateBetaRecordingRecord(std::span<const std::uint8_t> plaintext,
                                                       const Expected& expected) {
    // Stage first, then size, both before parsing: an oversize input of any content gives
    // invalidValue, never the strict reader's error.
    require(expected.carried);
    require(plaintext.size() <= maximumBytes);
    // The strict decoder's own errors pass through unchanged. Input that decodes to a non-object
    // such as "[]" is refused by the key check that follows.
    Json record = StrictOperationJSON::decode(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    // Exactly the 13 keys. From here on, member() of any top-level key is non-null and operator[]
    // finds an existing key rather than inserting one.
    require(hasExactKeys(record, keys()));
    require(isTextEqual(member(record, "version"), version));
    // The record must be for the recording the request names.
    require(isTextEqual(member(record, "recordingId"), expected.recordingID));
    startedAtUtc_ = requireTime(record, "startedAtUtc");
    endedAtUtc_ = requireTime(record, "endedAtUtc");
    // Equal times are allowed, and a start one millisecond after the end is refused.
    require(endedAtUtc_ >= startedAtUtc_);
    require(isBool(member(record, "archived")));
    // A non-const reference into the local tree, so that its elements can be moved out at the end.
    Json& revisions = record["transcriptRevisions"];
    require(recordingchecks::isArrayOfObjects(&revisions, maximumRevisions));
    const Json* title = member(record, "title");
    require(title->is_null() ||
            (title->is_string() &&
             admittedText(title->get_ref<const std::string&>(), maximumTitleScalars)));
    gaps_ = readGaps(record);

    // Collects every revision id, so that the speakers and outline checks can refer to the
    // revisions.
    recordingchecks::RevisionIDs revisionIDs;
    // Each revision is checked against the id of the one before; the first sees none. The tests
    // show the first must have no parent and each later one must name its predecessor.
    std::optional<std::string> previousRevisionID;
    for (const Json& revision : revisions) {
        recordingchecks::checkRevision(revision, expected.recordingID, previousRevisionID,
                                       revisionIDs);
        // Reached only after checkRevision returns for this revision; the id becomes the expected
        // parent of the next.
        previousRevisionID = revision.find("revisionId")->get<std::string>();
    }
    Json& speakers = record["speakers"];
    // Null means no speakers. Anything else must be an object, so an array is refused.
    if (!speakers.is_null()) {
        require(speakers.is_object());
        recordingchecks::checkSpeakers(speakers, expected.recordingID, revisionIDs);
    }
    Json& outlines = record["outlines"];
    require(recordingchecks::isArrayOfObjects(&outlines, maximumOutlines));
    // Each outline is checked against the previous format; the tests show formats must rise and
    // never repeat.
    std::optional<std::string> previousFormat;
    for (const Json& outline : outlines) {
        recordingchecks::checkOutline(outline, expected.recordingID, revisionIDs, previousFormat);
        previousFormat = outline.find("format")->get<std::string>();
    }
    auto origin = PrivateBetaRecordingOrigin::read(member(record, "origin"));
    // A null origin is accepted and leaves origin_ empty.
    require(origin.valid);
    require(isBool(member(record, "recordingLeftOut")));
    const Json* audioInput = member(record, "audioInput");
    // Must be a string and one of transcriptInputs, compared exactly.
    require(audioInput->is_string() &&
            transcriptInputs().contains(audioInput->get_ref<const std::string&>()));

    // Every check passed: the nested objects move out of the parsed tree, never copied.
    recordingID_ = expected.recordingID;
    // A null title leaves title_ empty; the earlier check proved the title is null or an admitted
    // string.
    if (title->is_string()) title_ = title->get<std::string>();
    archived_ = member(record, "archived")->get<bool>();
    auto nested = std::make_shared<Nested>();
    nested->transcriptRevisions.reserve(revisions.size());
    // Moves out of record, which is discarded when the constructor returns, so the large nested
    // values are not copied.
    for (Json& revision : revisions) nested->transcriptRevisions.push_back(std::move(revision));
    if (!speakers.is_null()) nested->speakers = std::move(speakers);
    nested->outlines.reserve(outlines.size());
    for (Json& outline : outlines) nested->outlines.push_back(std::move(outline));
    // Shared and const, so copies of the record share one Nested.
    nested_ = std::move(nested);
    origin_ = std::move(origin.origin);
    recordingLeftOut_ = member(record, "recordingLeftOut")->get<bool>();
    audioInput_ = audioInput->get<std::string>();
    recipientDeviceKeyID_ = expected.recipientDeviceKeyID;
    requestExpiresAt_ = expected.requestExpiresAt;
    // Taken over the received bytes, not re-serialized JSON: the same record with other spacing
    // gets another digest.
    sha256Hex_ = operationrecord::sha256Hex(plaintext);
    // Stored byte for byte, so a keeper can store exactly the bytes the digest covers.
    plaintext_ =
        std::make_shared<const std::vector<std::uint8_t>>(plaintext.begin(), plaintext.end());
}

}  // namespace kavri
