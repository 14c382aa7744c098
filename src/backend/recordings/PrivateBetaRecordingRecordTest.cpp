/*
 * Tests the recording record reader against a full fixture file and a sealed-operation copy
 * request. Most tests change one field of a freshly parsed fixture and check the outcome, with the
 * record's own refusal ("invalid") kept apart from the strict reader's ("wire"). Together they
 * cover stage gating, the size limit checked before parsing, and a table of single-rule faults.
 * The rest cover accepted edge values, the count limit of each list as parameterized tests, the
 * text rules, and origin equality. Every helper builds a new record, so tests share only the
 * static request and the fixture bytes.
 */
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetarecordingrecordtest {
namespace {

using Record = PrivateBetaRecordingRecord;
using Mutation = std::function<void(Json&)>;
using recordingtesting::bytesOf;

// Parsed once from the shared test vectors and returned by value, so a caller can change its stage
// without touching the shared request.
Json copyRequestJson() {
    static const Json request =
        Json::parse(testing::testDataJson(
                        "protocol/sealed-operation-vectors.json")["copy"]["manifest"]["request"]
                        .dump());
    return request;
}

// The default request for read() and outcome(); its stage is copy_recording, which carries a
// record.
const PrivateBetaOperationRequest& copyRequest() {
    static const PrivateBetaOperationRequest request(copyRequestJson());
    return request;
}

// The fixture file's exact bytes with their own spacing, used where the digest must match the
// file.
const std::string& fixtureBytes() {
    static const std::string bytes = testing::testDataBytes("recordings/record-full.json");
    return bytes;
}

// A fresh parse on every call, so one test's mutation never reaches another.
Json fixture() {
    return Json::parse(fixtureBytes());
}

Record read(const std::string& text, const PrivateBetaOperationRequest& request = copyRequest()) {
    return Record(bytesOf(text), request);
}

Record readJson(const Json& json) {
    return read(json.dump());
}

// "invalid" for the record's own refusal, "wire" for the strict reader's, "accepted" otherwise.
std::string outcome(const std::string& text,
                    const PrivateBetaOperationRequest& request = copyRequest()) {
    // Any PrivateBetaOperationError other than invalidValue gives "crypto", which no expectation
    // here names, so such an error fails the comparison.
    try {
        read(text, request);
        return "accepted";
    } catch (const PrivateBetaOperationError& error) {
        return error.kind() == PrivateBetaOperationError::Case::invalidValue ? "invalid" : "crypto";
    } catch (const PrivateBetaOperationWireError&) {
        return "wire";
    }
}

// The mutated fixture is serialized compactly before reading, so its bytes differ from the file.
std::string outcomeOf(const Mutation& mutate) {
    Json json = fixture();
    mutate(json);
    return outcome(json.dump());
}

// Index helpers follow the fixture's layout: two revisions with segments, and language runs read
// only from revision 0.
Json& revision(Json& r, std::size_t i) {
    return r["transcriptRevisions"][i];
}
Json& segment(Json& r, std::size_t rev, std::size_t i) {
    return r["transcriptRevisions"][rev]["segments"][i];
}
Json& run(Json& r, std::size_t i) {
    return r["transcriptRevisions"][0]["languageRuns"][i];
}
Json& outline(Json& r, std::size_t i) {
    return r["outlines"][i];
}

// Upper-case hexadecimal, refused wherever a lower-case 64-digit key is required.
const std::string upperHexKey = "649501E5C237D5E40D8E7E6AB7DFA35B73FF395E2C08CDA363AA51D2AB535DE1";

// Reads the fixture bytes unchanged and checks every accessor against the fixture or the request.
TEST(PrivateBetaRecordingRecordTest, FullFixtureReadsWithEveryField) {
    const Record record = read(fixtureBytes());
    EXPECT_EQ(record.recordingID(), "57265fedb49fc330a604110b1775283c");
    EXPECT_EQ(record.title(), std::optional<std::string>("Kitchen meeting/plans"));
    EXPECT_FALSE(record.archived());
    EXPECT_EQ(record.gaps(), (std::vector<IndexRange>{{0, 100}, {100, 200}}));
    // The difference between the fixture's two times, so both parsed times are checked together.
    EXPECT_EQ(record.endedAtUtc() - record.startedAtUtc(), std::chrono::milliseconds(1'800'250));
    ASSERT_EQ(record.transcriptRevisions().size(), 2u);
    // Held as decoded: the nested objects are the fixture's, key for key.
    EXPECT_EQ(record.transcriptRevisions()[1], fixture()["transcriptRevisions"][1]);
    ASSERT_TRUE(record.speakers().has_value());
    EXPECT_EQ(*record.speakers(), fixture()["speakers"]);
    EXPECT_EQ(record.outlines().size(), 2u);
    ASSERT_TRUE(record.origin().has_value());
    EXPECT_EQ(record.origin()->name(), std::optional<std::string>("Ane's phone"));
    EXPECT_FALSE(record.recordingLeftOut());
    EXPECT_EQ(record.audioInput(), "decodedAac");
    EXPECT_EQ(record.recipientDeviceKeyID(), copyRequest().recipientDeviceKeyID());
    EXPECT_EQ(record.requestExpiresAt(), copyRequest().expiresAt());
    // The digest is of the file bytes, not of any re-serialization.
    EXPECT_EQ(record.sha256Hex(), Sha256::hexDigest(fixtureBytes()));
    EXPECT_EQ(Record::maker(record.transcriptRevisions()[0])->name(),
              std::optional<std::string>("Studio Mac"));
    // The first outline's maker gives no origin, since maker() answers nullopt for null, missing
    // or invalid alike.
    EXPECT_FALSE(Record::maker(record.outlines()[0]).has_value());
}

// The file and its compact dump hold the same values but different bytes: the digests differ while
// the nested values stay equal.
TEST(PrivateBetaRecordingRecordTest, DigestCoversTheExactBytes) {
    const Record spaced = read(fixtureBytes());
    const Record compact = read(fixture().dump());
    EXPECT_NE(spaced.sha256Hex(), compact.sha256Hex());
    EXPECT_EQ(compact.sha256Hex(), Sha256::hexDigest(fixture().dump()));
    EXPECT_EQ(spaced.transcriptRevisions(), compact.transcriptRevisions());
}

// The constructor refuses any stage other than copy_recording and update_recording before looking
// at the bytes, so the valid fixture gives "invalid" for every other stage.
TEST(PrivateBetaRecordingRecordTest, OnlyCopyAndUpdateCarryARecord) {
    for (const auto stage : {"transcribe", "identify_speakers", "identify_speakers_refined",
                             "identify_speakers_noise_removed", "copy_recording",
                             "update_recording", "delete_recording", "pull_changes",
                             "fetch_recording", "write_outline", "problem_report"}) {
        Json json = copyRequestJson();
        json["stage"] = stage;
        const PrivateBetaOperationRequest request(json);
        const bool carried =
            std::string(stage) == "copy_recording" || std::string(stage) == "update_recording";
        // The stage name is streamed so that a failure shows which stage broke.
        EXPECT_EQ(outcome(fixtureBytes(), request), carried ? "accepted" : "invalid") << stage;
    }
}

TEST(PrivateBetaRecordingRecordTest, SizeIsRefusedBeforeParsing) {
    std::string exact = fixture().dump();
    // Pads with spaces after the opening brace until the text is exactly maximumBytes; JSON
    // ignores the whitespace, so the values stay the same.
    exact.insert(1, Record::maximumBytes - exact.size(), ' ');
    ASSERT_EQ(exact.size(), 12'582'912u);
    EXPECT_EQ(outcome(exact), "accepted");
    // One byte more, and not JSON at all: the size refuses it before the strict reader could.
    EXPECT_EQ(outcome(std::string(Record::maximumBytes + 1, '{')), "invalid");
    // The same input at exactly the limit reaches the strict reader and gives "wire", which
    // confirms the limit is inclusive.
    EXPECT_EQ(outcome(std::string(Record::maximumBytes, '{')), "wire");
}

// One row per check, in the order the reader makes them; each row breaks exactly one rule of
// the valid fixture.
TEST(PrivateBetaRecordingRecordTest, EveryCheckRefusesItsFault) {
    // A row expects "invalid" unless it says otherwise, and none in the table below does.
    struct Row {
        const char* name;
        Mutation mutate;
        const char* expected = "invalid";
    };
    // One ASCII scalar past maximumTitleScalars (80).
    const std::string title81(81, 'x');
    const Row rows[] = {
        // The record's keys, version and identity.
        {"fourteenth key", [](Json& r) { r["extra"] = 1; }},
        {"missing optional key", [](Json& r) { r.erase("speakers"); }},
        {"key spelled with KELVIN SIGN",
         [](Json& r) {
             // The key's bytes differ from "deviceKeyId", so the origin's exact-key check refuses
             // it; keys are not normalized before comparison.
             r["origin"] = Json::object({{"device\xE2\x84\xAA" "eyId", r["origin"]["deviceKeyId"]},
                                         {"name", nullptr}});
         }},
        {"version", [](Json& r) { r["version"] = "kavri.recording-record.v2"; }},
        {"recordingId", [](Json& r) { r["recordingId"] = std::string(32, '0'); }},
        {"startedAtUtc without milliseconds",
         [](Json& r) { r["startedAtUtc"] = "2025-03-01T09:00:00Z"; }},
        {"endedAtUtc not a text", [](Json& r) { r["endedAtUtc"] = 0; }},
        {"ended a millisecond early",
         [](Json& r) {
             // The start is one millisecond after the end, which fails endedAt >= startedAt.
             r["startedAtUtc"] = "2025-03-01T09:00:00.001Z";
             r["endedAtUtc"] = "2025-03-01T09:00:00.000Z";
         }},
        {"archived is 1", [](Json& r) { r["archived"] = 1; }},
        {"revisions not an array", [](Json& r) { r["transcriptRevisions"] = Json::object(); }},
        {"revision not an object", [](Json& r) { r["transcriptRevisions"][1] = 1; }},
        {"empty title", [](Json& r) { r["title"] = ""; }},
        {"title with a leading space", [](Json& r) { r["title"] = " Plans"; }},
        {"title with a trailing line break", [](Json& r) { r["title"] = "Plans\n"; }},
        {"title with a trailing no-break space", [](Json& r) { r["title"] = "Plans\u00A0"; }},
        {"title with a tab", [](Json& r) { r["title"] = "Pl\tans"; }},
        {"title with a C1 control", [](Json& r) { r["title"] = "Pl\u0085ans"; }},
        {"title of 81 scalars", [&](Json& r) { r["title"] = title81; }},
        {"title a number", [](Json& r) { r["title"] = 1; }},
        // Gaps.
        {"gaps overlap",
         [](Json& r) {
             // Gap 0 ends at 100, so a second gap starting at 50 overlaps it.
             r["gaps"][1]["startSample"] = 50;
             r["gaps"][1]["endSample"] = 150;
         }},
        {"empty gap", [](Json& r) { r["gaps"][0]["endSample"] = 0; }},
        {"negative gap start", [](Json& r) { r["gaps"][0]["startSample"] = -1; }},
        {"gap with a fraction", [](Json& r) { r["gaps"][0]["endSample"] = 99.5; }},
        {"gap end true", [](Json& r) { r["gaps"][0]["endSample"] = true; }},
        {"gap with a third key", [](Json& r) { r["gaps"][0]["note"] = nullptr; }},
        {"gap not an object", [](Json& r) { r["gaps"][0] = Json::array({0, 100}); }},
        // Revision check.
        {"revision key missing", [](Json& r) { revision(r, 0).erase("locale"); }},
        {"revision of another recording",
         [](Json& r) { revision(r, 1)["recordingId"] = std::string(32, 'a'); }},
        {"revisionId with a slash", [](Json& r) { revision(r, 0)["revisionId"] = "rev/1"; }},
        {"revisionId of 129 bytes",
         [](Json& r) { revision(r, 0)["revisionId"] = std::string(129, 'r'); }},
        {"first revision with a parent",
         [](Json& r) { revision(r, 0)["parentRevisionId"] = "rev.0"; }},
        {"first revision parent a number", [](Json& r) { revision(r, 0)["parentRevisionId"] = 0; }},
        {"second revision naming another parent",
         [](Json& r) { revision(r, 1)["parentRevisionId"] = "rev:2"; }},
        {"second revision without a parent",
         [](Json& r) { revision(r, 1)["parentRevisionId"] = nullptr; }},
        {"sample rate 48000", [](Json& r) { revision(r, 0)["sampleRateHz"] = 48000; }},
        {"no samples", [](Json& r) { revision(r, 1)["totalSamples"] = 0; }},
        {"segments not an array", [](Json& r) { revision(r, 0)["segments"] = nullptr; }},
        {"empty decoding", [](Json& r) { revision(r, 0)["decoding"] = ""; }},
        {"decoding with a line separator",
         [](Json& r) { revision(r, 0)["decoding"] = "beam\u20285"; }},
        {"module null", [](Json& r) { revision(r, 1)["module"] = nullptr; }},
        {"module of 257 bytes", [](Json& r) { revision(r, 1)["module"] = std::string(257, 'm'); }},
        {"input in other letter case", [](Json& r) { revision(r, 0)["input"] = "Original"; }},
        {"maker with upper-case digits",
         [&](Json& r) { revision(r, 0)["maker"]["deviceKeyId"] = upperHexKey; }},
        {"revisionId used twice",
         [](Json& r) {
             // Re-uses the first id, with a parent that keeps the chain consistent, so only the
             // repeat is at fault.
             revision(r, 1)["revisionId"] = "rev.1";
             revision(r, 1)["parentRevisionId"] = "rev.1";
         }},
        {"segment out of sequence", [](Json& r) { segment(r, 0, 0)["sequence"] = 1; }},
        {"segment sequence true", [](Json& r) { segment(r, 1, 0)["sequence"] = false; }},
        {"segment starting below 0", [](Json& r) { segment(r, 0, 0)["startSample"] = -1; }},
        {"segment ending where it starts", [](Json& r) { segment(r, 0, 0)["endSample"] = 0; }},
        {"segment past the samples",
         [](Json& r) { segment(r, 0, 1)["endSample"] = 28'800'001; }},
        {"segment text null", [](Json& r) { segment(r, 0, 0)["text"] = nullptr; }},
        {"first revision edited", [](Json& r) { segment(r, 0, 0)["editState"] = "edited"; }},
        {"first revision with sources",
         [](Json& r) { segment(r, 0, 1)["sourceSequences"] = Json::array(); }},
        {"later revision without an edit state",
         [](Json& r) { segment(r, 1, 0)["editState"] = nullptr; }},
        {"later revision without sources",
         [](Json& r) { segment(r, 1, 0)["sourceSequences"] = nullptr; }},
        {"segment with a seventh key", [](Json& r) { segment(r, 0, 0)["speaker"] = 0; }},
        {"language runs not an array",
         [](Json& r) { revision(r, 1)["languageRuns"] = "Danish"; }},
        {"language runs overlap", [](Json& r) { run(r, 1)["startSample"] = 5; }},
        {"language run past the samples", [](Json& r) { run(r, 1)["endSample"] = 28'800'001; }},
        {"language run empty", [](Json& r) { run(r, 0)["endSample"] = 0; }},
        {"language with an underscore", [](Json& r) { run(r, 0)["language"] = "en_GB"; }},
        {"language with a digit", [](Json& r) { run(r, 0)["language"] = "English2"; }},
        {"language with a letter outside ASCII", [](Json& r) { run(r, 0)["language"] = "Dansk\u00E6"; }},
        {"language with doubled separators", [](Json& r) { run(r, 0)["language"] = "Old  Norse"; }},
        {"language with a trailing space", [](Json& r) { run(r, 0)["language"] = "Danish "; }},
        {"language with a trailing line break",
         [](Json& r) { run(r, 0)["language"] = "Danish\n"; }},
        {"language of 65 letters", [](Json& r) { run(r, 0)["language"] = std::string(65, 'a'); }},
        {"language run with a fourth key", [](Json& r) { run(r, 0)["score"] = 1; }},
        // Speakers check.
        {"speakers an array", [](Json& r) { r["speakers"] = Json::array(); }},
        {"speakers key missing", [](Json& r) { r["speakers"].erase("backendId"); }},
        {"speakers of another recording",
         [](Json& r) { r["speakers"]["recordingId"] = std::string(32, 'b'); }},
        {"turns null", [](Json& r) { r["speakers"]["turns"] = nullptr; }},
        {"names holding a text", [](Json& r) { r["speakers"]["names"] = Json::array({"Ane"}); }},
        {"corrections an object", [](Json& r) { r["speakers"]["corrections"] = Json::object(); }},
        {"corrected revision unknown",
         [](Json& r) { r["speakers"]["correctedTranscriptRevisionId"] = "rev.9"; }},
        // Outline check.
        {"outline key missing", [](Json& r) { outline(r, 0).erase("maker"); }},
        {"format not an identifier", [](Json& r) { outline(r, 1)["format"] = "Kavri.summary"; }},
        {"formats descending",
         [](Json& r) {
             // Byte order puts the hex digits before "k", so the second format sorts below the
             // first and the pair descends.
             outline(r, 0)["format"] = "kavri.summary";
             outline(r, 1)["format"] = "0123456789abcdef0123456789abcdef";
         }},
        {"format repeated", [](Json& r) { outline(r, 1)["format"] = outline(r, 0)["format"]; }},
        {"outline of another recording",
         [](Json& r) { outline(r, 0)["recordingId"] = std::string(32, 'c'); }},
        {"outline revisionId empty", [](Json& r) { outline(r, 0)["revisionId"] = ""; }},
        {"outline parent with a space",
         [](Json& r) { outline(r, 1)["parentRevisionId"] = "outline 0"; }},
        {"outline of an unknown transcript",
         [](Json& r) { outline(r, 0)["transcriptRevisionId"] = "rev.3"; }},
        {"backendId null", [](Json& r) { outline(r, 0)["backendId"] = nullptr; }},
        {"modelSha256 a number", [](Json& r) { outline(r, 1)["modelSha256"] = 0; }},
        {"prompt version of another run",
         [](Json& r) { outline(r, 0)["promptVersion"] = "kavri.outline-prompt.v12"; }},
        {"sampling of another kind", [](Json& r) { outline(r, 0)["sampling"] = "greedy"; }},
        {"prompt digest in capitals",
         [](Json& r) { outline(r, 0)["promptSha256"] = std::string(64, 'A'); }},
        {"speaker revision null beside a digest",
         [](Json& r) { outline(r, 1)["speakersSha256"] = std::string(64, 'f'); }},
        {"speaker digest of 63 digits",
         [](Json& r) { outline(r, 0)["speakersSha256"] = std::string(63, 'f'); }},
        {"speaker revision without a digest",
         [](Json& r) { outline(r, 0)["speakersSha256"] = nullptr; }},
        {"outline time without milliseconds",
         [](Json& r) { outline(r, 0)["createdAtUtc"] = "2025-03-01T09:33:00Z"; }},
        {"outline maker with a third key", [](Json& r) { outline(r, 1)["maker"]["model"] = "x"; }},
        {"outline body with a third key", [](Json& r) { outline(r, 0)["outline"]["title"] = ""; }},
        {"markdown null", [](Json& r) { outline(r, 0)["outline"]["markdown"] = nullptr; }},
        {"formatWarning 0", [](Json& r) { outline(r, 0)["outline"]["formatWarning"] = 0; }},
        // Origin, recordingLeftOut, audioInput.
        {"origin with upper-case digits",
         [&](Json& r) { r["origin"]["deviceKeyId"] = upperHexKey; }},
        {"origin of 63 digits", [](Json& r) { r["origin"]["deviceKeyId"] = std::string(63, 'a'); }},
        {"origin with a third key", [](Json& r) { r["origin"]["model"] = nullptr; }},
        {"origin name a number", [](Json& r) { r["origin"]["name"] = 7; }},
        {"origin name with a leading space", [](Json& r) { r["origin"]["name"] = " Ane"; }},
        {"origin a text", [](Json& r) { r["origin"] = "phone"; }},
        {"recordingLeftOut a text", [](Json& r) { r["recordingLeftOut"] = "false"; }},
        {"audioInput in other letter case", [](Json& r) { r["audioInput"] = "decodedaac"; }},
    };
    // Each row gets its own fresh fixture, and its name is streamed so a failure shows which rule
    // broke.
    for (const auto& row : rows) EXPECT_EQ(outcomeOf(row.mutate), row.expected) << row.name;
}

TEST(PrivateBetaRecordingRecordTest, EdgesThatAreAccepted) {
    // 80 two-byte scalars, 160 bytes: the title limit counts scalars, so this passes although the
    // byte count is twice the limit.
    const std::string title80 = [] {
        std::string text;
        for (int i = 0; i < 80; ++i) text += "\xC3\xA6";  // "æ": 80 scalars, 160 bytes
        return text;
    }();
    // Each row changes a valid fixture to a boundary value that the reader must still accept.
    const std::pair<const char*, Mutation> rows[] = {
        {"title of 80 scalars", [&](Json& r) { r["title"] = title80; }},
        {"title null", [](Json& r) { r["title"] = nullptr; }},
        {"ended when started", [](Json& r) { r["endedAtUtc"] = r["startedAtUtc"]; }},
        {"archived true", [](Json& r) { r["archived"] = true; }},
        {"no gaps", [](Json& r) { r["gaps"] = Json::array(); }},
        {"segment ending at the last sample",
         [](Json& r) { segment(r, 0, 0)["endSample"] = 28'800'000; }},
        {"empty segment text", [](Json& r) { segment(r, 1, 0)["text"] = ""; }},
        {"language joined by a hyphen", [](Json& r) { run(r, 0)["language"] = "Serbo-Croatian"; }},
        {"language of 64 letters", [](Json& r) { run(r, 0)["language"] = std::string(64, 'a'); }},
        {"corrected revision null",
         [](Json& r) { r["speakers"]["correctedTranscriptRevisionId"] = nullptr; }},
        {"corrected revision a number",
         [](Json& r) { r["speakers"]["correctedTranscriptRevisionId"] = 3; }},
        {"no revisions, outlines or speakers",
         [](Json& r) {
             // Empty lists and null speakers are all accepted; no revision is required.
             r["transcriptRevisions"] = Json::array();
             r["outlines"] = Json::array();
             r["speakers"] = nullptr;
         }},
        {"no revisions, speakers correcting nothing",
         [](Json& r) {
             // With no revisions, the speakers object is still accepted with this value of
             // correctedTranscriptRevisionId.
             r["transcriptRevisions"] = Json::array();
             r["outlines"] = Json::array();
             r["speakers"]["correctedTranscriptRevisionId"] = Json::object();
         }},
        {"origin without a name", [](Json& r) { r["origin"]["name"] = nullptr; }},
        {"no origin", [](Json& r) { r["origin"] = nullptr; }},
        {"audio input original", [](Json& r) { r["audioInput"] = "original"; }},
        {"whole number written with a fraction",
         [](Json& r) { revision(r, 0)["sampleRateHz"] = 16000.0; }},
    };
    for (const auto& [name, mutate] : rows) EXPECT_EQ(outcomeOf(mutate), "accepted") << name;
    // A record with every optional value null leaves each of the matching accessors empty.
    Json noTitle = fixture();
    noTitle["title"] = nullptr;
    noTitle["origin"] = nullptr;
    noTitle["speakers"] = nullptr;
    const Record record = readJson(noTitle);
    EXPECT_FALSE(record.title() || record.origin() || record.speakers());
}

// fill replaces one list in the fixture with n valid items; limit is the largest count the reader
// takes.
struct Bound {
    const char* name;
    std::function<void(Json&, std::size_t)> fill;
    std::size_t limit;
};

// The largest count of each list is read, one more refused.
const Bound bounds[] = {
    {"segments",
     [](Json& r, std::size_t n) {
         // Every segment spans samples 0 to 1 with sequence i, so only the count changes as n
         // grows.
         Json segments = Json::array();
         for (std::size_t i = 0; i < n; ++i)
             segments.push_back({{"sequence", i},
                                 {"startSample", 0},
                                 {"endSample", 1},
                                 {"text", ""},
                                 {"editState", nullptr},
                                 {"sourceSequences", nullptr}});
         revision(r, 0)["segments"] = segments;
     },
     Record::maximumSegments},
    {"language runs",
     [](Json& r, std::size_t n) {
         // One-sample runs that touch end to start, i to i+1, and never overlap.
         Json runs = Json::array();
         for (std::size_t i = 0; i < n; ++i)
             runs.push_back({{"startSample", i}, {"endSample", i + 1}, {"language", "Danish"}});
         revision(r, 0)["languageRuns"] = runs;
     },
     Record::maximumLanguageRuns},
    {"gaps",
     [](Json& r, std::size_t n) {
         // Gaps 2i to 2i+1 leave one free sample between neighbours, so they rise without
         // touching.
         Json gaps = Json::array();
         for (std::size_t i = 0; i < n; ++i)
             gaps.push_back({{"startSample", 2 * i}, {"endSample", 2 * i + 1}});
         r["gaps"] = gaps;
     },
     Record::maximumGaps},
    {"revisions",
     [](Json& r, std::size_t n) {
         Json revisions = Json::array();
         for (std::size_t i = 0; i < n; ++i) {
             // The first copy keeps revision 0's no-parent form, and later copies take revision
             // 1's form; ids are renamed to form a chain rev.0, rev.1, and so on.
             Json next = i == 0 ? revision(r, 0) : revision(r, 1);
             next["revisionId"] = "rev." + std::to_string(i);
             next["parentRevisionId"] =
                 i == 0 ? Json(nullptr) : Json("rev." + std::to_string(i - 1));
             revisions.push_back(next);
         }
         r["transcriptRevisions"] = revisions;
         // The old revision ids no longer exist, so the speakers and both outlines are pointed at
         // rev.0.
         r["speakers"]["correctedTranscriptRevisionId"] = "rev.0";
         outline(r, 0)["transcriptRevisionId"] = "rev.0";
         outline(r, 1)["transcriptRevisionId"] = "rev.0";
     },
     Record::maximumRevisions},
    {"outlines",
     [](Json& r, std::size_t n) {
         Json outlines = Json::array();
         for (std::size_t i = 0; i < n; ++i) {
             // Copies of outline 1, given rising unique formats "kavri.f" plus two letters: i = 0
             // gives "kavri.faa" and i = 32 gives "kavri.fbg".
             Json next = outline(r, 1);
             next["format"] = "kavri.f" + std::string(1, static_cast<char>('a' + i / 26)) +
                              std::string(1, static_cast<char>('a' + i % 26));
             outlines.push_back(next);
         }
         r["outlines"] = outlines;
     },
     Record::maximumOutlines},
};

// The parameter is an index into bounds.
class RecordingRecordCountBound : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RecordingRecordCountBound, LimitReadAndOneMoreRefused) {
    const Bound& bound = bounds[GetParam()];
    // Reads exactly the limit, then one more; only the first should be accepted.
    for (const std::size_t count : {bound.limit, bound.limit + 1}) {
        Json json = fixture();
        bound.fill(json, count);
        EXPECT_EQ(outcome(json.dump()), count == bound.limit ? "accepted" : "invalid")
            << bound.name << " " << count;
    }
}

// One test instance per entry of bounds.
INSTANTIATE_TEST_SUITE_P(PrivateBetaRecordingRecordTest, RecordingRecordCountBound,
                         ::testing::Range<std::size_t>(0, std::size(bounds)));

TEST(PrivateBetaRecordingRecordTest, StrictReaderRefusalsPassThrough) {
    std::string duplicated = fixture().dump();
    // Adds a second "archived" key ahead of the existing one; the strict reader refuses the
    // duplicate, and its error passes through.
    duplicated.insert(1, "\"archived\":true,");
    EXPECT_EQ(outcome(duplicated), "wire");
    // Trailing text after the object is refused by the strict reader too.
    EXPECT_EQ(outcome(fixture().dump() + "x"), "wire");
    // "[]" decodes, but it is not an object with the 13 keys, so the record itself refuses it.
    EXPECT_EQ(outcome("[]"), "invalid");
}

TEST(PrivateBetaRecordingRecordTest, TextRules) {
    // The combining sequence counts as two scalars, so it fits a maximum of 2 and fails a maximum
    // of 1.
    EXPECT_TRUE(Record::admittedText("e\xCC\x81", 2));  // two scalars, one character
    EXPECT_FALSE(Record::admittedText("e\xCC\x81", 1));
    EXPECT_FALSE(Record::admittedText("ab\xC3", 80));         // ill-formed
    EXPECT_FALSE(Record::admittedText("\xE3\x80\x80x", 80));  // ideographic space leads
    EXPECT_TRUE(Record::admittedText("a\xE2\x80\x8B", 80));   // zero width space is not White_Space
    EXPECT_TRUE(Record::storeIdentifier("A-z_0.9:x"));
    EXPECT_FALSE(Record::storeIdentifier(""));
    // A non-ASCII letter is refused, whatever its byte count.
    EXPECT_FALSE(Record::storeIdentifier("caf\xC3\xA9"));
    EXPECT_TRUE(Record::provenanceText(std::string(256, 'p')));
    // Provenance takes multi-byte scalars and inner spaces.
    EXPECT_TRUE(Record::provenanceText("caf\xC3\xA9 \xE2\x80\x94 1"));
    // DEL is refused, as is the paragraph separator in the next line.
    EXPECT_FALSE(Record::provenanceText("a\x7F"));
    EXPECT_FALSE(Record::provenanceText("a\xE2\x80\xA9"));
    EXPECT_TRUE(Record::admittedLanguage("Old Norse"));
    EXPECT_FALSE(Record::admittedLanguage(""));
    EXPECT_FALSE(Record::admittedLanguage("-Danish"));
    EXPECT_FALSE(Record::admittedLanguage("Danish-"));
    EXPECT_FALSE(Record::admittedLanguage("Old -Norse"));
    // A missing member is not a boolean, and neither is the number 1.
    EXPECT_TRUE(Record::isBool(nullptr) == false);
    const Json one = 1, yes = true;
    EXPECT_FALSE(Record::isBool(&one));
    EXPECT_TRUE(Record::isBool(&yes));
}

TEST(PrivateBetaRecordingRecordTest, OriginsCompareNamesByCanonicalEquivalence) {
    const std::string id(64, 'a');
    // The same name, once with a composed é and once with e plus a combining acute accent.
    const PrivateBetaRecordingOrigin composed(id, "Caf\xC3\xA9"), decomposed(id, "Cafe\xCC\x81");
    EXPECT_EQ(composed, decomposed);
    EXPECT_NE(composed, PrivateBetaRecordingOrigin(id, std::nullopt));
    EXPECT_NE(composed, PrivateBetaRecordingOrigin(std::string(64, 'b'), "Caf\xC3\xA9"));
    // Upper-case key digits and a tab in the name each make the constructor throw.
    EXPECT_THROW(PrivateBetaRecordingOrigin(std::string(64, 'A'), std::nullopt),
                 PrivateBetaOperationError);
    EXPECT_THROW(PrivateBetaRecordingOrigin(id, "Tab\tname"), PrivateBetaOperationError);
    const Json null = nullptr;
    // Null reads as a valid reading with no origin, while a missing value reads as invalid.
    EXPECT_TRUE(PrivateBetaRecordingOrigin::read(&null).valid);
    EXPECT_FALSE(PrivateBetaRecordingOrigin::read(nullptr).valid);
}

}  // namespace
}  // namespace kavri::privatebetarecordingrecordtest
