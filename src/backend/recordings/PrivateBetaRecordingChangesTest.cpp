/*
 * Tests PrivateBetaRecordingChanges in three ways: one full answer is compared with an
 * independently written plaintext vector. A table of constructor inputs is each expected to pass
 * or throw at the bounds. The small value types are checked for their own limits and JSON. Every
 * case starts from a pull_changes manifest derived from the shared fetch vector. Rows also start
 * from Inputs, whose defaults form a valid, complete, empty answer that each row alters in one
 * place.
 */
#include "backend/recordings/PrivateBetaRecordingChanges.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::privatebetarecordingchangestest {
namespace {

using Changes = PrivateBetaRecordingChanges;
using Change = PrivateBetaRecordingChange;
using testing::thrownCase;

// The fetch vector's manifest moved to another stage, its two stage-bound digests made anew.
PrivateBetaAnalysisManifest manifestOfStage(const char* stage) {
    // The request is parsed only after the stage is rewritten, so both digests below are computed
    // from the new stage rather than copied from the fetch vector.
    Json json = testing::testDataJson("recordings/answer-vectors.json")["fetchManifest"];
    json["request"]["stage"] = stage;
    const PrivateBetaOperationRequest request(json["request"]);
    json["keyWrapAadSha256"] =
        operationrecord::sha256Hex(PrivateBetaOperationCrypto::requestKeyWrapAAD(request));
    json["recordingRecord"]["aeadAadSha256"] =
        operationrecord::sha256Hex(PrivateBetaOperationCrypto::recordingRecordAAD(request));
    return recordingtesting::manifestOf(json);
}

const PrivateBetaAnalysisManifest& pullManifest() {
    // Built once on first use and kept for the program's life, so the pointer held by every
    // default Inputs stays valid.
    static const PrivateBetaAnalysisManifest manifest = manifestOfStage("pull_changes");
    return manifest;
}

UtcMilliseconds utc(const char* text) {
    // Dereferences without a check, so every text passed here must be a date the parser accepts.
    return *PrivateBetaOperationUTC::date(text);
}

// Repeats a pair count times; twice("ab", 32) gives a 64-digit lower-case digest.
std::string twice(const char* pair, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += pair;
    return text;
}

// Thirty-two lower-case hex digits, shared by every test change.
const std::string recording = "0123456789abcdef0123456789abcdef";

Change numbered(std::int64_t sequence) {
    // Each test change is a Delete with the same time, so list entries differ only in sequence.
    return Change(sequence, recording, Change::Delete{}, utc("2025-03-01T10:00:00.000Z"));
}

std::vector<Change> numberedList(std::vector<std::int64_t> sequences) {
    std::vector<Change> list;
    for (const auto sequence : sequences) list.push_back(numbered(sequence));
    return list;
}

PrivateBetaBackendRecording held(const std::string& prefix) {
    // Pads the prefix with '0' to 32 characters, so held("0a") is "0a" followed by 30 zeros; the
    // prefix must be lower-case hex and at most 32 long, and the identifiers order as their
    // prefixes do.
    return PrivateBetaBackendRecording(prefix + std::string(32 - prefix.size(), '0'),
                                       std::string(64, 'a'));
}

struct Inputs {
    // Defaults describe a valid answer: a pull manifest, an admitted name, a well-formed outbox,
    // no changes with complete true, no recordings and nothing decided.
    const PrivateBetaAnalysisManifest* manifest = &pullManifest();
    std::string backendName = "Kavri Laptop";
    std::string outboxID = "fedcba9876543210fedcba9876543210";
    std::vector<Change> changes;
    bool complete = true;
    std::vector<PrivateBetaBackendRecording> backendRecordings;
    std::int64_t decidedThrough = 0;
    std::vector<std::int64_t> reviews;

    Changes build() const {
        return Changes(*manifest, backendName, outboxID, changes, complete, backendRecordings,
                       decidedThrough, reviews, PrivateBetaComputerState(false, std::nullopt),
                       std::nullopt, PrivateBetaPersonSettings(), std::nullopt,
                       utc("2025-03-01T11:00:00.000Z"));
    }
    std::string outcome() const {
        // thrownCase yields a case only when construction throws PrivateBetaOperationError, which
        // maps to "invalid"; no exception maps to "ok".
        return thrownCase<PrivateBetaOperationError>([this] { build(); }) ? "invalid" : "ok";
    }
};

TEST(PrivateBetaRecordingChangesTest, PlaintextMatchesTheIndependentBytes) {
    const PrivateBetaPersonSettings settings(
        {{"app-language-v1",
          PrivateBetaPersonSettings::Setting("da", utc("2025-03-01T09:00:00.000Z"))}});
    // Two changes, two recordings in rising identifier order, reviews 1 and 3 under decided 3, and
    // a creation time with microseconds past the millisecond; the expected bytes come from test
    // data, not from this code.
    const Changes answer(
        pullManifest(), "Kavri Laptop", "fedcba9876543210fedcba9876543210",
        {Change(4, recording,
                Change::Title{std::nullopt,
                              "M\xC3\xB8"
                              "de/notes"},
                utc("2025-03-01T10:00:00.000Z")),
         Change(5, recording, Change::LineCorrection{"spk-1", "rev-2", 7, std::nullopt, 2},
                utc("2025-03-01T10:00:01.000Z"))},
        true,
        {PrivateBetaBackendRecording("0a" + std::string(30, '0'), twice("ab", 32)),
         PrivateBetaBackendRecording("0b" + std::string(30, '0'), twice("cd", 32))},
        3, {1, 3}, PrivateBetaComputerState(true, std::nullopt), std::nullopt, settings,
        std::nullopt, utc("2025-03-01T11:00:00.123Z") + std::chrono::microseconds(456));
    std::string expected =
        testing::testDataJson("recordings/changes-answer-vectors.json")["plaintext"];
    // The vector marks the manifest digest's place with the ten-character placeholder @MANIFEST@,
    // replaced here by this manifest's digest before the bytes are compared.
    expected.replace(expected.find("@MANIFEST@"), 10, pullManifest().manifestSHA256());
    EXPECT_EQ(answer.plaintext(), expected);
}

TEST(PrivateBetaRecordingChangesTest, ConstructorRows) {
    const auto manifestOfFetch = manifestOfStage("fetch_recording");
    struct Row {
        const char* name;
        Inputs inputs;
        const char* expected;
    };
    const auto make = [](auto change) {
        Inputs inputs;
        change(inputs);
        return inputs;
    };
    std::vector<PrivateBetaBackendRecording> many;
    // Identifiers start with eight zero-padded lower-case hex digits of i, so string order equals
    // numeric order and the list rises strictly; the 16-byte buffer holds eight digits and the
    // terminator.
    for (int i = 0; i < 4'097; ++i) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%08x", i);
        many.push_back(held(prefix));
    }
    // The first 4,096, exactly the limit, against all 4,097, one past it; sixtyFour and counted do
    // the same for 64 and 65 changes numbered from 1.
    const std::vector<PrivateBetaBackendRecording> exactly(many.begin(), many.end() - 1);
    std::vector<std::int64_t> counted;
    for (std::int64_t i = 1; i <= 65; ++i) counted.push_back(i);
    const std::vector<std::int64_t> sixtyFour(counted.begin(), counted.end() - 1);
    // Rows sit in pairs on each side of a rule, such as 64 and 65 changes, 256 and 257 reviews, or
    // rising against equal and falling order.
    const std::vector<Row> rows = {
        {"complete, nothing waiting", make([](Inputs&) {}), "ok"},
        {"another stage", make([&](Inputs& i) { i.manifest = &manifestOfFetch; }), "invalid"},
        {"incomplete and empty", make([](Inputs& i) { i.complete = false; }), "invalid"},
        {"incomplete with one", make([](Inputs& i) {
             i.complete = false;
             i.changes = numberedList({1});
         }),
         "ok"},
        {"64 changes", make([&](Inputs& i) { i.changes = numberedList(sixtyFour); }), "ok"},
        {"65 changes", make([&](Inputs& i) { i.changes = numberedList(counted); }), "invalid"},
        {"changes 4 5 9", make([](Inputs& i) {
             i.changes = numberedList({4, 5, 9});
         }),
         "ok"},
        {"changes 5 4", make([](Inputs& i) {
             i.changes = numberedList({5, 4});
         }),
         "invalid"},
        {"changes 5 5", make([](Inputs& i) {
             i.changes = numberedList({5, 5});
         }),
         "invalid"},
        {"bad backend name", make([](Inputs& i) { i.backendName = ""; }), "invalid"},
        {"outbox capitals",
         make([](Inputs& i) { i.outboxID = "FEDCBA9876543210fedcba9876543210"; }), "invalid"},
        {"recordings 0a then 0b", make([](Inputs& i) {
             i.backendRecordings = {held("0a"), held("0b")};
         }),
         "ok"},
        {"recordings descending", make([](Inputs& i) {
             i.backendRecordings = {held("0b"), held("0a")};
         }),
         "invalid"},
        {"recording twice", make([](Inputs& i) {
             i.backendRecordings = {held("0a"), held("0a")};
         }),
         "invalid"},
        {"4096 recordings", make([&](Inputs& i) { i.backendRecordings = exactly; }), "ok"},
        {"4097 recordings", make([&](Inputs& i) { i.backendRecordings = many; }), "invalid"},
        {"decided 0, review 1", make([](Inputs& i) { i.reviews = {1}; }), "invalid"},
        {"decided 3, reviews 1 3", make([](Inputs& i) {
             i.decidedThrough = 3;
             i.reviews = {1, 3};
         }),
         "ok"},
        {"reviews 3 1", make([](Inputs& i) {
             i.decidedThrough = 3;
             i.reviews = {3, 1};
         }),
         "invalid"},
        {"reviews 2 2", make([](Inputs& i) {
             i.decidedThrough = 3;
             i.reviews = {2, 2};
         }),
         "invalid"},
        {"decided -1", make([](Inputs& i) { i.decidedThrough = -1; }), "invalid"},
        {"257 reviews", make([](Inputs& i) {
             // Deciding through 300 keeps every review in range, so only the count of 257 can
             // cause the refusal.
             i.decidedThrough = 300;
             for (std::int64_t r = 1; r <= 257; ++r) i.reviews.push_back(r);
         }),
         "invalid"},
        {"256 reviews", make([](Inputs& i) {
             i.decidedThrough = 300;
             for (std::int64_t r = 1; r <= 256; ++r) i.reviews.push_back(r);
         }),
         "ok"},
    };
    // The row name labels any failure so a wrong outcome points to its row.
    for (const auto& row : rows) EXPECT_EQ(row.inputs.outcome(), row.expected) << row.name;
}

TEST(PrivateBetaRecordingChangesTest, SmallRecordsRefuseTheirBounds) {
    using Case = PrivateBetaOperationError::Case;
    const auto state = [](std::optional<std::int64_t> score) {
        return thrownCase<PrivateBetaOperationError>(
            [&] { PrivateBetaComputerState(true, score); });
    };
    // Score limits are inclusive: 0 and 100 build, 101 and -1 throw invalidValue.
    EXPECT_EQ(state(0), std::nullopt);
    EXPECT_EQ(state(100), std::nullopt);
    EXPECT_EQ(state(101), Case::invalidValue);
    EXPECT_EQ(state(-1), Case::invalidValue);
    EXPECT_EQ(PrivateBetaComputerState(false, 7).json().dump(), R"({"idle":false,"score":7})");
    EXPECT_THROW(PrivateBetaBackendRecording(std::string(32, 'A'), std::string(64, 'a')),
                 PrivateBetaOperationError);
    EXPECT_THROW(PrivateBetaBackendRecording(std::string(32, 'a'), std::string(63, 'a')),
                 PrivateBetaOperationError);
    EXPECT_TRUE(PrivateBetaBackendRecording::admits(std::string(32, 'f')));
    // A default answer shows how empty and absent parts serialize: an empty recordings array, null
    // for openRouter and outputFormats, and an empty object for default person settings.
    const Json fields = Inputs{}.build().answerFields();
    EXPECT_EQ(fields["backendRecordings"], Json::array());
    EXPECT_TRUE(fields["openRouter"].is_null());
    EXPECT_TRUE(fields["outputFormats"].is_null());
    EXPECT_EQ(fields["personSettings"], Json::object());
}

}  // namespace
}  // namespace kavri::privatebetarecordingchangestest
