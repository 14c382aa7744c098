/*
 * Tests that recording changes are admitted or refused by the same rules whether read from JSON or
 * built in code. Small builders assemble the seven-key change object, a transcript edit and its
 * segments with valid defaults, and each row alters one thing. outcome reads a row, checks that
 * writing it back gives the identical JSON and that reading that again gives an equal change, then
 * reduces the result to "ok" or "invalid". Separate tables cover the per-kind rules, the envelope
 * keys, transcript edit segments, the segment count bound and the constructors.
 */
#include "backend/recordings/PrivateBetaRecordingChange.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::privatebetarecordingchangetest {
namespace {

using Change = PrivateBetaRecordingChange;
using Edit = Change::TranscriptEdit;
using testing::thrownCase;

// Exactly 32 lower-case hexadecimal digits, the form the envelope demands; EnvelopeRows cuts or
// extends it to get 31 and 33 digits.
const std::string recording = "0123456789abcdef0123456789abcdef";

// Always writes all seven keys. Callers pass JSON null where a kind has no subject, madeFrom or
// value, because the writer emits null for absent values and outcome demands an exact round trip.
Json change(const std::string& kind, Json subject, Json madeFrom, Json value) {
    return Json::object({{"sequence", 1},
                         {"recordingId", recording},
                         {"kind", kind},
                         {"subject", std::move(subject)},
                         {"madeFrom", std::move(madeFrom)},
                         {"value", std::move(value)},
                         {"createdAtUtc", "2025-03-01T10:00:00.123Z"}});
}

// The default is a valid machine segment spanning samples 0 to 16000. An override replaces its
// key, and a discarded value removes the key, so a row can test a missing key.
Json segment(std::int64_t sequence, Json overrides = Json::object()) {
    Json json = Json::object({{"sequence", sequence},
                              {"startSample", 0},
                              {"endSample", 16000},
                              {"text", "hello"},
                              {"editState", "machine"},
                              {"sourceSequences", Json::array()}});
    // Iterating items() yields each override's key and value; applying them after the defaults
    // lets an override win.
    for (const auto& [key, value] : overrides.items()) {
        if (value.is_discarded())
            json.erase(key);
        else
            json[key] = value;
    }
    return json;
}

// Revision "rev-2" made from parent "rev-1". Unlike segment, overrides here can only replace or
// add keys, never remove one.
Json edit(Json segments, Json overrides = Json::object()) {
    Json json = Json::object({{"revisionId", "rev-2"},
                              {"parentRevisionId", "rev-1"},
                              {"createdAtUtc", "2025-03-01T10:00:00.000Z"},
                              {"segments", std::move(segments)}});
    for (const auto& [key, value] : overrides.items()) json[key] = value;
    return json;
}

// The subject object a speaker_name change requires; only the speaker number varies between rows.
Json speakerSubject(Json speaker) {
    return Json::object({{"speakersRevisionId", "spk-1"}, {"speaker", std::move(speaker)}});
}

// The subject object a line_correction change requires; only the segment number varies between
// rows.
Json lineSubject(Json segmentNumber) {
    return Json::object({{"speakersRevisionId", "spk-1"},
                         {"transcriptRevisionId", "rev-1"},
                         {"segment", std::move(segmentNumber)}});
}

// Overwrites a key that change() already set, such as giving kind a number instead of text.
Json withKey(Json json, const char* key, Json value) {
    json[key] = std::move(value);
    return json;
}

// "ok" when the change reads and writes back to the same JSON, else "invalid".
std::string outcome(const Json& json) {
    // Only PrivateBetaOperationError is caught, so any other exception escapes and fails the test,
    // which enforces the promise that reading throws invalidValue and nothing else.
    try {
        const Change read = Change::read(json);
        // Equal JSON means an "ok" row must already be written exactly as the writer would write
        // it, with the same keys and nulls.
        EXPECT_EQ(read.json(), json);
        // A second read of the written form must compare equal, tying operator== to the JSON form.
        EXPECT_EQ(Change::read(read.json()), read);
        return "ok";
    } catch (const PrivateBetaOperationError& error) {
        EXPECT_EQ(error.kind(), PrivateBetaOperationError::Case::invalidValue);
        return "invalid";
    }
}

// The rows pin the limits: titles up to 80 scalars, speakers 0 to 63 (64 and -1 refused, as is a
// line moved to speaker 64), segments 0 to 16383, review sequences from 1. A change whose before
// and after are equal, or canonically equivalent, is refused. The "edit from other parent" row
// shows madeFrom "rev-0" is accepted even though the edit's parent is "rev-1". "speaker 2.0"
// expects a whole-valued float to be taken as the speaker number and to round-trip as equal JSON.
TEST(PrivateBetaRecordingChangeTest, AdmissionTable) {
    const Json null = nullptr;
    // 128 bytes is the longest revision identifier the choice rows admit; appending one byte gives
    // the refused 129.
    const std::string long128(128, 'a');
    struct Row {
        const char* name;
        Json json;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"title from none", change("title", null, null, "Meeting"), "ok"},
        {"title same", change("title", null, "Meeting", "Meeting"), "invalid"},
        {"title none to none", change("title", null, null, null), "invalid"},
        {"title canonically same", change("title", null, "\xC3\xA9", "e\xCC\x81"), "invalid"},
        {"title 80 scalars", change("title", null, null, std::string(80, 'x')), "ok"},
        {"title 81 scalars", change("title", null, null, std::string(81, 'x')), "invalid"},
        {"title leading space", change("title", null, null, " x"), "invalid"},
        {"title tab inside", change("title", null, null, "a\tb"), "invalid"},
        {"title line break", change("title", null, null, "a\nb"), "invalid"},
        {"title subject", change("title", Json::object(), null, "x"), "invalid"},
        {"title number", change("title", null, null, 3), "invalid"},
        {"archived", change("archived", null, false, true), "ok"},
        {"archived same", change("archived", null, false, false), "invalid"},
        {"archived number", change("archived", null, 0, true), "invalid"},
        {"edit", change("transcript_edit", null, "rev-1", edit(Json::array({segment(0)}))), "ok"},
        {"edit from other parent", change("transcript_edit", null, "rev-0", edit(Json::array())),
         "ok"},
        {"edit bad from", change("transcript_edit", null, "a b", edit(Json::array())), "invalid"},
        {"edit bad revision",
         change("transcript_edit", null, "rev-1", edit(Json::array(), {{"revisionId", "a/b"}})),
         "invalid"},
        {"edit bad parent",
         change("transcript_edit", null, "rev-1", edit(Json::array(), {{"parentRevisionId", ""}})),
         "invalid"},
        {"edit null", change("transcript_edit", null, "rev-1", null), "invalid"},
        {"choice", change("transcript_choice", null, "rev-1", "rev-2"), "ok"},
        {"choice same", change("transcript_choice", null, "rev-1", "rev-1"), "invalid"},
        {"choice 128 bytes", change("transcript_choice", null, "rev-1", long128), "ok"},
        {"choice 129 bytes", change("transcript_choice", null, "rev-1", long128 + "a"), "invalid"},
        {"choice slash", change("transcript_choice", null, "rev-1", "a/b"), "invalid"},
        {"choice space", change("transcript_choice", null, "rev-1", "a b"), "invalid"},
        {"choice null", change("transcript_choice", null, "rev-1", null), "invalid"},
        {"speaker", change("speaker_name", speakerSubject(63), null, "Anna"), "ok"},
        {"speaker 64", change("speaker_name", speakerSubject(64), null, "Anna"), "invalid"},
        {"speaker -1", change("speaker_name", speakerSubject(-1), null, "Anna"), "invalid"},
        {"speaker 2.0", change("speaker_name", speakerSubject(2.0), null, "Anna"), "ok"},
        {"speaker true", change("speaker_name", speakerSubject(true), null, "Anna"), "invalid"},
        {"speaker none to none", change("speaker_name", speakerSubject(1), null, null), "invalid"},
        {"speaker same", change("speaker_name", speakerSubject(1), "Anna", "Anna"), "invalid"},
        {"speaker name 64", change("speaker_name", speakerSubject(1), null, std::string(64, 'n')),
         "ok"},
        {"speaker name 65", change("speaker_name", speakerSubject(1), null, std::string(65, 'n')),
         "invalid"},
        {"speaker extra key",
         change("speaker_name",
                Json::object({{"speakersRevisionId", "spk-1"}, {"speaker", 1}, {"x", 1}}), null,
                "Anna"),
         "invalid"},
        {"speaker bad revision",
         change("speaker_name", Json::object({{"speakersRevisionId", "a b"}, {"speaker", 1}}), null,
                "Anna"),
         "invalid"},
        {"speaker null subject", change("speaker_name", null, null, "Anna"), "invalid"},
        {"line", change("line_correction", lineSubject(0), null, 5), "ok"},
        {"line same", change("line_correction", lineSubject(0), 5, 5), "invalid"},
        {"line none to none", change("line_correction", lineSubject(0), null, null), "invalid"},
        {"line segment 16383", change("line_correction", lineSubject(16383), 1, null), "ok"},
        {"line segment 16384", change("line_correction", lineSubject(16384), 1, null), "invalid"},
        {"line segment -1", change("line_correction", lineSubject(-1), 1, null), "invalid"},
        {"line to 64", change("line_correction", lineSubject(0), null, 64), "invalid"},
        {"line from -1", change("line_correction", lineSubject(0), -1, 2), "invalid"},
        {"line text value", change("line_correction", lineSubject(0), null, "5"), "invalid"},
        {"review", change("review_dismissed", null, null, 1), "ok"},
        {"review 0", change("review_dismissed", null, null, 0), "invalid"},
        {"review madeFrom", change("review_dismissed", null, 1, 1), "invalid"},
        {"delete", change("delete", null, null, null), "ok"},
        {"delete subject", change("delete", Json::object(), null, null), "invalid"},
        {"delete madeFrom", change("delete", null, false, null), "invalid"},
        {"delete value", change("delete", null, null, 0), "invalid"},
        {"unknown kind", change("rename", null, null, null), "invalid"},
        {"kind not text", withKey(change("title", null, null, "x"), "kind", 1), "invalid"},
    };
    // Streaming the row name into the expectation labels which row failed.
    for (const auto& row : rows) EXPECT_EQ(outcome(row.json), row.expected) << row.name;
}

// A delete change carries no values, so each row here varies only the envelope around it.
TEST(PrivateBetaRecordingChangeTest, EnvelopeRows) {
    // The good delete change; every row below copies it and alters one key.
    const Json good = change("delete", nullptr, nullptr, nullptr);
    const auto with = [&](const char* key, Json value) {
        Json json = good;
        json[key] = std::move(value);
        return json;
    };
    // Erasing a key differs from setting it to null: null is an allowed absent value, while a
    // missing key is refused.
    Json missing = good;
    missing.erase("value");
    struct Row {
        const char* name;
        Json json;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"good", good, "ok"},
        {"sequence 0", with("sequence", 0), "invalid"},
        {"sequence 1.5", with("sequence", 1.5), "invalid"},
        {"upper-case id", with("recordingId", "0123456789ABCDEF0123456789abcdef"), "invalid"},
        {"31 digits", with("recordingId", recording.substr(1)), "invalid"},
        {"33 digits", with("recordingId", recording + "0"), "invalid"},
        {"no milliseconds", with("createdAtUtc", "2025-03-01T10:00:00Z"), "invalid"},
        {"year beyond the nanosecond clock", with("createdAtUtc", "6239-03-01T10:00:00.123Z"),
         "ok"},
        {"extra key", with("extra", 1), "invalid"},
        {"missing key", missing, "invalid"},
        {"array", Json::array(), "invalid"},
    };
    // The 6239 row expects a time held in whole milliseconds to read and write back even though
    // its name puts that year beyond the nanosecond clock.
    for (const auto& row : rows) EXPECT_EQ(outcome(row.json), row.expected) << row.name;
}

TEST(PrivateBetaRecordingChangeTest, TranscriptEditReadingRows) {
    // A discarded value passed as a segment override removes that key rather than setting it.
    const Json discard = Json(Json::value_t::discarded);
    // One segment numbered 0, changed only by the given overrides.
    const auto one = [&](Json overrides) {
        return Json::array({segment(0, std::move(overrides))});
    };
    struct Row {
        const char* name;
        Json segments;
        const char* expected;
    };
    // Numbering starts at 0 and runs in order: a lone segment 1 is refused. endSample must exceed
    // startSample, so 0 to 0 is refused and 0 to 1 admitted. The text bound counts bytes, not
    // scalars: 4095 single bytes plus one two-byte scalar makes 4097 and is refused. Repeated
    // source sequences are admitted.
    const std::vector<Row> rows = {
        {"empty", Json::array(), "ok"},
        {"first numbered 1", Json::array({segment(1)}), "invalid"},
        {"two in order", Json::array({segment(0), segment(1)}), "ok"},
        {"zero length", one({{"endSample", 0}}), "invalid"},
        {"one sample", one({{"startSample", 0}, {"endSample", 1}}), "ok"},
        {"negative start", one({{"startSample", -1}}), "invalid"},
        {"text 4096", one({{"text", std::string(4096, 'a')}}), "ok"},
        {"text 4097", one({{"text", std::string(4097, 'a')}}), "invalid"},
        {"text 2048 two-byte scalars",
         one({{"text",
               [] {
                   // 2048 copies of a two-byte scalar give exactly 4096 bytes, the largest
                   // admitted text.
                   std::string t;
                   for (int i = 0; i < 2048; ++i) t += "\xC3\xA9";
                   return t;
               }()}}),
         "ok"},
        {"text 4097 bytes", one({{"text", std::string(4095, 'a') + "\xC3\xA9"}}), "invalid"},
        {"empty text", one({{"text", ""}}), "ok"},
        {"edit state case", one({{"editState", "Machine"}}), "invalid"},
        {"tombstone", one({{"editState", "deletedTombstone"}}), "ok"},
        {"sources repeat", one({{"sourceSequences", {0, 0}}}), "ok"},
        {"sources bool", one({{"sourceSequences", {true}}}), "invalid"},
        {"sources negative", one({{"sourceSequences", {-1}}}), "invalid"},
        {"sources fraction", one({{"sourceSequences", {2.5}}}), "invalid"},
        {"segment extra key", one({{"x", 1}}), "invalid"},
        {"segment missing key", one({{"text", discard}}), "invalid"},
    };
    // Each segment list is wrapped in a transcript_edit change made from "rev-1", so the whole
    // change reader runs, not only the edit reader.
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(change("transcript_edit", nullptr, "rev-1", edit(row.segments))),
                  row.expected)
            << row.name;
    }
    // The edit's own createdAtUtc must also carry milliseconds.
    EXPECT_EQ(outcome(change("transcript_edit", nullptr, "rev-1",
                             edit(Json::array(), {{"createdAtUtc", "2025-03-01T10:00:00Z"}}))),
              "invalid");
    // An unknown key inside the edit object is refused just as one in the envelope is.
    Json extra = edit(Json::array());
    extra["x"] = 1;
    EXPECT_EQ(outcome(change("transcript_edit", nullptr, "rev-1", extra)), "invalid");
}

// Reads the edit directly through its own reader, which takes a pointer.
TEST(PrivateBetaRecordingChangeTest, SegmentCountBound) {
    Json segments = Json::array();
    // Segments numbered 0 through 16383 reach the maximum count of 16384.
    for (std::int64_t i = 0; i < 16'384; ++i) segments.push_back(segment(i));
    Json json = edit(segments);
    EXPECT_EQ(Edit::read(&json).segments().size(), 16'384u);
    // The added segment keeps the numbering in order, so its refusal can only come from the count.
    json["segments"].push_back(segment(16'384));
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] { Edit::read(&json); }),
              PrivateBetaOperationError::Case::invalidValue);
    // A null pointer means the edit is absent, and absence is refused.
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] { Edit::read(nullptr); }),
              PrivateBetaOperationError::Case::invalidValue);
}

// The constructors apply the same admission rules that reading does.
TEST(PrivateBetaRecordingChangeTest, BuildingRefusesAsReadingDoes) {
    // The parse is assumed to succeed, so the optional is dereferenced.
    const auto at = *PrivateBetaOperationUTC::date("2025-03-01T10:00:00.000Z");
    const auto build = [&](std::int64_t sequence, Change::Kind kind) {
        // thrownCase yields nullopt when nothing is thrown, otherwise the error's case.
        return thrownCase<PrivateBetaOperationError>(
            [&] { Change(sequence, recording, std::move(kind), at); });
    };
    EXPECT_EQ(build(1, Change::Delete{}), std::nullopt);
    EXPECT_EQ(build(0, Change::Delete{}), PrivateBetaOperationError::Case::invalidValue);
    // Canonically equivalent before and after texts count as no change, so building refuses them
    // too.
    EXPECT_EQ(build(1, Change::Title{"\xC3\xA9", "e\xCC\x81"}),
              PrivateBetaOperationError::Case::invalidValue);
    // Moving a line from speaker -1 is refused because speakers run from 0 to 63.
    EXPECT_EQ(build(1, Change::LineCorrection{"s", "t", 0, -1, std::nullopt}),
              PrivateBetaOperationError::Case::invalidValue);
    // Sub-millisecond times are cut.
    const Change cut(3, recording, Change::Delete{}, at + std::chrono::microseconds(1'999));
    // 1999 microseconds past .000 becomes .001, not .002: the time is truncated to milliseconds,
    // not rounded.
    EXPECT_EQ(cut.json()["createdAtUtc"], "2025-03-01T10:00:00.001Z");
    // Canonically equivalent texts make equal changes.
    EXPECT_EQ(Change(1, recording, Change::Title{std::nullopt, "\xC3\xA9"}, at),
              Change(1, recording, Change::Title{std::nullopt, "e\xCC\x81"}, at));
}

}  // namespace
}  // namespace kavri::privatebetarecordingchangetest
