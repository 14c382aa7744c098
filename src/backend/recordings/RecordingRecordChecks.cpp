/*
 * Checks the nested objects of a recording record, namely transcript revisions, the speakers
 * object and outlines, and throws through require as soon as any rule fails. checkRevision is
 * called once per revision in order, with the previous revision's identifier and a shared
 * RevisionIDs set it adds to. checkSpeakers and checkOutline then read that set, so they must run
 * only after every revision has been checked. checkOutline also takes the previous outline's
 * format, so outlines must arrive in strictly ascending format order.
 */
#include "backend/recordings/RecordingRecordChecks.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "platform/json/JsonMember.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri::recordingchecks {

namespace {

using operationrecord::hasExactKeys;
using operationrecord::require;
using operationrecord::requireInt;
using operationrecord::requireText;
using Record = PrivateBetaRecordingRecord;

// Every revision must declare exactly this rate; any other value is refused.
constexpr std::int64_t revisionSampleRateHz = 16'000;

// A missing member (nullptr) is not null here, so callers that accept null still refuse an absent
// key.
bool isNull(const Json* value) {
    return value != nullptr && value->is_null();
}

// Null, or a text for which the rule holds.
template <typename Rule>
bool isNullOrText(const Json* value, Rule rule) {
    if (isNull(value)) return true;
    return value != nullptr && value->is_string() && rule(value->get_ref<const std::string&>());
}

// The object's recordingId must match the record's own identifier byte for byte.
void requireRecordingID(const Json& object, std::string_view recordingID) {
    require(requireText(object, "recordingId") == recordingID);
}

void requireMaker(const Json& object) {
    require(PrivateBetaRecordingOrigin::read(member(object, "maker")).valid);
}

const Json& requireArrayOfObjects(const Json& object, std::string_view key, std::size_t maximum) {
    const Json* value = member(object, key);
    require(isArrayOfObjects(value, maximum));
    return *value;
}

// In the first revision the value is null; in every later one it is not.
void requireEditValue(const Json& segment, std::string_view key, bool firstRevision) {
    const Json* value = member(segment, key);
    require(value != nullptr && value->is_null() == firstRevision);
}

// The sequence field must count up from 0 with no gaps, so the third segment must carry 2.
// Segments may overlap each other; each one only has to lie inside the audio. For example, with
// totalSamples 16000 (one second at 16 kHz), a segment from 0 to 16000 passes and one ending at
// 16001 is refused.
void checkSegments(const Json& segments, std::int64_t totalSamples, bool firstRevision) {
    std::int64_t position = 0;
    for (const Json& segment : segments) {
        require(hasExactKeys(segment, Record::segmentKeys()));
        // position tracks the array index, so a sequence number that is out of order, duplicated
        // or missing fails here.
        require(requireInt(segment, "sequence") == position);
        const std::int64_t start = requireInt(segment, "startSample");
        require(start >= 0);
        const std::int64_t end = requireInt(segment, "endSample");
        require(end > start && end <= totalSamples);
        requireText(segment, "text");
        requireEditValue(segment, "editState", firstRevision);
        requireEditValue(segment, "sourceSequences", firstRevision);
        ++position;
    }
}

// Runs must be non-empty, lie inside the audio and never overlap, although gaps and touching runs
// are allowed. For example, runs [0,8000) and [8000,16000) pass, but a second run starting at 7999
// is refused.
void checkLanguageRuns(const Json& revision, std::int64_t totalSamples) {
    const Json& runs = requireArrayOfObjects(revision, "languageRuns", Record::maximumLanguageRuns);
    std::int64_t previousEnd = 0;
    for (const Json& run : runs) {
        require(hasExactKeys(run, Record::languageRunKeys()));
        const std::int64_t start = requireInt(run, "startSample");
        require(start >= previousEnd);
        const std::int64_t end = requireInt(run, "endSample");
        require(end > start && end <= totalSamples);
        require(Record::admittedLanguage(requireText(run, "language")));
        previousEnd = end;
    }
}

bool isInput(const Json* value) {
    return value != nullptr && value->is_string() &&
           Record::transcriptInputs().contains(value->get_ref<const std::string&>());
}

}  // namespace

// An empty array passes. The size limit is checked before the elements are scanned, so an
// oversized array is refused without walking it.
bool isArrayOfObjects(const Json* value, std::size_t maximum) {
    if (value == nullptr || !value->is_array() || value->size() > maximum) return false;
    for (const Json& element : *value) {
        if (!element.is_object()) return false;
    }
    return true;
}

// Steps run in a fixed order: the key set, identity and parent link, then audio shape and
// provenance, then recording the identifier. The segment and language-run checks come last and
// depend on totalSamples.
void checkRevision(const Json& revision, std::string_view recordingID,
                   const std::optional<std::string>& previousRevisionID, RevisionIDs& revisionIDs) {
    require(hasExactKeys(revision, Record::revisionKeys()));
    requireRecordingID(revision, recordingID);
    const std::string& revisionID = requireText(revision, "revisionId");
    require(Record::storeIdentifier(revisionID));
    const Json* parent = member(revision, "parentRevisionId");
    // The parent must be null for the first revision and must equal the previous revision's
    // identifier for every later one, which chains the revisions in order.
    if (previousRevisionID) {
        require(parent->is_string() &&
                parent->get_ref<const std::string&>() == *previousRevisionID);
    } else {
        require(parent->is_null());
    }
    require(requireInt(revision, "sampleRateHz") == revisionSampleRateHz);
    const std::int64_t totalSamples = requireInt(revision, "totalSamples");
    // At least one sample is required, so an end sample of 1 is the smallest that can pass.
    require(totalSamples >= 1);
    const Json& segments = requireArrayOfObjects(revision, "segments", Record::maximumSegments);
    require(isNullOrText(member(revision, "decoding"), Record::provenanceText));
    const Json* module = member(revision, "module");
    require(module->is_string() && Record::provenanceText(module->get_ref<const std::string&>()));
    require(isInput(member(revision, "input")));
    requireMaker(revision);
    // insert reports false for an identifier already seen, so a duplicate revision identifier is
    // refused.
    require(revisionIDs.insert(revisionID).second);
    // The first revision is the one with no previous identifier; only its segments carry null edit
    // values.
    checkSegments(segments, totalSamples, !previousRevisionID.has_value());
    checkLanguageRuns(revision, totalSamples);
}

void checkSpeakers(const Json& speakers, std::string_view recordingID,
                   const RevisionIDs& revisionIDs) {
    require(hasExactKeys(speakers, Record::speakerKeys()));
    requireRecordingID(speakers, recordingID);
    // These three arrays have no size limit; only their element type is checked.
    constexpr auto unbounded = std::numeric_limits<std::size_t>::max();
    for (const char* key : {"turns", "names", "corrections"})
        requireArrayOfObjects(speakers, key, unbounded);
    const Json* corrected = member(speakers, "correctedTranscriptRevisionId");
    // A string must name a revision already accepted. A value of any other type is not examined
    // here.
    if (corrected->is_string())
        require(revisionIDs.contains(corrected->get_ref<const std::string&>()));
}

// The format check comes first so that ordering against previousFormat is tested before anything
// else. Strictly increasing formats also rule out two outlines sharing one format.
void checkOutline(const Json& outline, std::string_view recordingID, const RevisionIDs& revisionIDs,
                  const std::optional<std::string>& previousFormat) {
    require(hasExactKeys(outline, Record::outlineKeys()));
    const std::string& format = requireText(outline, "format");
    require(OutlineRun::isFormatID(format));
    // Format identifiers are ASCII, so byte order is character order.
    if (previousFormat) require(format > *previousFormat);
    requireRecordingID(outline, recordingID);
    require(Record::storeIdentifier(requireText(outline, "revisionId")));
    require(isNullOrText(member(outline, "parentRevisionId"), Record::storeIdentifier));
    require(revisionIDs.contains(requireText(outline, "transcriptRevisionId")));
    for (const char* key : {"backendId", "engineRevision", "modelSha256"})
        requireText(outline, key);
    require(Record::outlineProvenance(outline));
    const Json* speakerRevision = member(outline, "speakerRevisionId");
    const Json* speakersDigest = member(outline, "speakersSha256");
    // The speaker revision and digest are both null or both set. When set, the digest must be 64
    // lowercase hex characters, the length of a SHA-256 digest in hex.
    if (!(speakerRevision->is_null() && speakersDigest->is_null())) {
        require(speakerRevision->is_string() &&
                Record::storeIdentifier(speakerRevision->get_ref<const std::string&>()));
        require(speakersDigest->is_string() &&
                CompanionValidation::isLowerHex(speakersDigest->get_ref<const std::string&>(), 64));
    }
    require(PrivateBetaOperationUTC::date(requireText(outline, "createdAtUtc")).has_value());
    requireMaker(outline);
    const Json* body = member(outline, "outline");
    // The body holds exactly two members, and markdown must be one of them.
    require(body->is_object() && body->size() == 2);
    const Json* markdown = member(*body, "markdown");
    require(markdown != nullptr && markdown->is_string());
    require(Record::isBool(member(*body, "formatWarning")));
}

}  // namespace kavri::recordingchecks
