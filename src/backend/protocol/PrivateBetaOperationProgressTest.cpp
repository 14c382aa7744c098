/*
 * Exercises the progress record's two entry points and its writer. A table of edits to one valid
 * payload shows which ones the JSON reader accepts, and each accepted edit must read back equal
 * through json(). A second table checks the field constructor on its own. Further tests show three
 * things. Absent units and a false waitsForModel stay off the wire, and finished lines are dropped
 * on writing. Lines sealed under a completed count open with the count that the same message
 * carries.
 */
#include "backend/protocol/PrivateBetaOperationProgress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetaoperationprogresstest {
namespace {

using testing::refusesMessage;

using Bytes = std::vector<std::uint8_t>;
using Crypto = PrivateBetaOperationCrypto;

// Thirty-two lower-case hex digits, the form the constructor demands; the capitals case below
// refuses these same digits upper-cased.
const std::string requestID = "3d4befee5a5e155c95b071d2dfae12d1";
// Passed to provisionalLinesNonce, so every test shares one valid lines nonce.
const Bytes randomTail = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes linesNonce() {
    const auto nonce = Crypto::provisionalLinesNonce(randomTail);
    return Bytes(nonce.begin(), nonce.end());
}

std::string base64Of(const Bytes& bytes) {
    return base64Encode(bytes);
}

// The baseline payload the reader accepts: 3 of 10 units, a valid nonce, and a 17-byte ciphertext,
// the smallest the reader takes.
Json progressJSON() {
    return Json{{"requestId", requestID},
                {"completedUnits", 3},
                {"totalUnits", 10},
                {"paused", false},
                {"computerBusy", false},
                {"waitsForOpenRouter", false},
                {"linesNonce", base64Of(linesNonce())},
                {"linesCiphertext", base64Of(Bytes(17, 9))}};
}

TEST(PrivateBetaOperationProgressTest, ReaderRefusals) {
    struct Change {
        const char* name;
        std::function<void(Json&)> apply;
        // A change expects refusal unless it is marked true.
        bool accepted = false;
    };
    const auto noLines = [](Json& j) {
        j.erase("linesNonce");
        j.erase("linesCiphertext");
    };
    const auto nullUnits = [](Json& j) {
        j["completedUnits"] = nullptr;
        j["totalUnits"] = nullptr;
    };
    const std::vector<Change> changes = {
        {"as given", [](Json&) {}, true},
        {"an extra key", [](Json& j) { j["stage"] = "transcribe"; }},
        {"no paused key", [](Json& j) { j.erase("paused"); }},
        {"lines nonce alone", [](Json& j) { j.erase("linesCiphertext"); }},
        {"lines ciphertext alone", [](Json& j) { j.erase("linesNonce"); }},
        {"waiting for a model", [](Json& j) { j["waitsForModel"] = true; }, true},
        {"not waiting for a model, said", [](Json& j) { j["waitsForModel"] = false; }, true},
        {"waiting for a model as 1", [](Json& j) { j["waitsForModel"] = 1; }},
        {"request id a number", [](Json& j) { j["requestId"] = 3; }},
        {"paused as 0", [](Json& j) { j["paused"] = 0; }},
        {"computer busy as text", [](Json& j) { j["computerBusy"] = "false"; }},
        {"OpenRouter wait null", [](Json& j) { j["waitsForOpenRouter"] = nullptr; }},
        {"null units without lines",
         [&](Json& j) {
             // Nulling the units alone would leave lines without progress, which the constructor
             // refuses, so the lines are removed too.
             nullUnits(j);
             noLines(j);
         },
         true},
        {"null units with lines", nullUnits},
        {"one unit null", [](Json& j) { j["totalUnits"] = nullptr; }},
        {"total 0",
         [](Json& j) {
             // The table expects zero of zero to be refused, so the reader needs a total of at
             // least 1.
             j["totalUnits"] = 0;
             j["completedUnits"] = 0;
         }},
        {"total 10,001", [](Json& j) { j["totalUnits"] = 10001; }},
        {"10,000 of 10,000",
         [](Json& j) {
             // The accepted upper edge; the total of 10,001 above is refused.
             j["totalUnits"] = 10000;
             j["completedUnits"] = 10000;
         },
         true},
        {"completed past total", [](Json& j) { j["completedUnits"] = 11; }},
        {"completed -1", [](Json& j) { j["completedUnits"] = -1; }},
        {"completed 3.0", [](Json& j) { j["completedUnits"] = 3.0; }, true},
        {"completed 3.5", [](Json& j) { j["completedUnits"] = 3.5; }},
        {"completed true", [](Json& j) { j["completedUnits"] = true; }},
        {"nonce of 11 bytes", [](Json& j) { j["linesNonce"] = base64Of(Bytes(11, 0)); }},
        {"nonce without the magic",
         [](Json& j) {
             // Alters one byte of a valid nonce while keeping its length, showing that the reader
             // checks the nonce's content and not only its size.
             Bytes nonce = linesNonce();
             nonce[2] = 'C';
             j["linesNonce"] = base64Of(nonce);
         }},
        {"nonce without padding", [](Json& j) { j["linesNonce"] = "S1ZQAQECAwQFBgcI="; }},
        {"ciphertext of 16 bytes", [](Json& j) { j["linesCiphertext"] = base64Of(Bytes(16, 9)); }},
        {"ciphertext of 4,194,304 bytes",
         [](Json& j) { j["linesCiphertext"] = base64Of(Bytes(4'194'304, 9)); }, true},
        {"ciphertext of 4,194,305 bytes",
         [](Json& j) { j["linesCiphertext"] = base64Of(Bytes(4'194'305, 9)); }},
        {"request id in capitals",
         [](Json& j) { j["requestId"] = "3D4BEFEE5A5E155C95B071D2DFAE12D1"; }},
    };
    // Each change starts from a fresh copy of the baseline, so no change leaks into the next.
    for (const Change& change : changes) {
        Json json = progressJSON();
        change.apply(json);
        if (change.accepted) {
            const PrivateBetaOperationProgress progress(json);
            // An accepted payload must also survive a write and a reread unchanged.
            EXPECT_EQ(PrivateBetaOperationProgress(progress.json()), progress) << change.name;
        } else {
            // A refused payload must satisfy refusesMessage, not merely throw something.
            EXPECT_TRUE(refusesMessage([&] { PrivateBetaOperationProgress{json}; })) << change.name;
        }
    }
}

TEST(PrivateBetaOperationProgressTest, ConstructorRefusals) {
    const auto progress = EngineProgress::make(3, 10, {});
    struct Case {
        const char* name;
        // Each case defaults to a valid id with no progress and no lines, so it names only what it
        // changes.
        std::string requestID = privatebetaoperationprogresstest::requestID;
        std::optional<EngineProgress> progress = std::nullopt;
        std::optional<Bytes> nonce = std::nullopt;
        std::optional<Bytes> ciphertext = std::nullopt;
        bool accepted = false;
    };
    const std::vector<Case> cases = {
        {.name = "no lines, no progress", .progress = std::nullopt, .accepted = true},
        {.name = "lines with progress",
         .progress = progress,
         .nonce = linesNonce(),
         .ciphertext = Bytes(17, 0),
         .accepted = true},
        {.name = "request id of 31 digits", .requestID = std::string(31, 'a')},
        {.name = "lines without progress", .nonce = linesNonce(), .ciphertext = Bytes(17, 0)},
        {.name = "nonce alone", .progress = progress, .nonce = linesNonce()},
        {.name = "ciphertext alone", .progress = progress, .ciphertext = Bytes(17, 0)},
        {.name = "a chunk nonce",
         .progress = progress,
         .nonce =
             [] {
                 // A nonce built for analysis chunks instead of provisional lines is refused,
                 // although everything else in the case is valid.
                 const auto nonce = Crypto::analysisChunkNonce(0);
                 return Bytes(nonce.begin(), nonce.end());
             }(),
         .ciphertext = Bytes(17, 0)},
        {.name = "ciphertext of 16 bytes",
         .progress = progress,
         .nonce = linesNonce(),
         .ciphertext = Bytes(16, 0)},
    };
    for (const Case& c : cases) {
        // Builds and discards a record; only whether construction throws matters.
        const auto build = [&] {
            PrivateBetaOperationProgress(c.requestID, c.progress, false, false, false, false,
                                         c.nonce, c.ciphertext);
        };
        if (c.accepted) {
            EXPECT_NO_THROW(build()) << c.name;
        } else {
            EXPECT_TRUE(refusesMessage(build)) << c.name;
        }
    }
}

TEST(PrivateBetaOperationProgressTest, WritesOnlyWhatItCarries) {
    // Paused and busy with no progress and no lines, the smallest record the writer emits.
    const PrivateBetaOperationProgress waiting(requestID, std::nullopt, true, true, false, false,
                                               std::nullopt, std::nullopt);
    const Json json = waiting.json();
    EXPECT_TRUE(json.at("completedUnits").is_null());
    EXPECT_TRUE(json.at("totalUnits").is_null());
    EXPECT_FALSE(json.contains("waitsForModel"));
    EXPECT_FALSE(json.contains("linesNonce") || json.contains("linesCiphertext"));
    // Null units and the absent optional keys read back as the same record.
    EXPECT_EQ(PrivateBetaOperationProgress(json), waiting);

    const PrivateBetaOperationProgress forModel(requestID, std::nullopt, false, false, false, true,
                                                std::nullopt, std::nullopt);
    EXPECT_EQ(forModel.json().at("waitsForModel"), true);
    EXPECT_TRUE(PrivateBetaOperationProgress(forModel.json()).waitsForModel());
}

TEST(PrivateBetaOperationProgressTest, FinishedLinesStayOffTheWire) {
    // One finished line, carried inside progress but never written.
    const PrivateBetaTranscriptSegment line(0, 900, "Hej med dig", {});
    const PrivateBetaOperationProgress withLines(requestID, EngineProgress::make(4, 9, {line}),
                                                 false, false, false, false, std::nullopt,
                                                 std::nullopt);
    const PrivateBetaOperationProgress without(requestID, EngineProgress::make(4, 9, {}), false,
                                               false, false, false, std::nullopt, std::nullopt);
    // Both records write the same JSON because finished lines are dropped, yet operator== tells
    // them apart. Rereading the JSON therefore yields the record without lines.
    EXPECT_TRUE(OperationJSONEquality::same(withLines.json(), without.json()));
    EXPECT_FALSE(withLines == without);
    EXPECT_FALSE(PrivateBetaOperationProgress(withLines.json()) == withLines);
    EXPECT_EQ(PrivateBetaOperationProgress(withLines.json()), without);
}

// The record never opens the lines; the phone opens them with the completed units the same
// message carries, so the sealing side binds exactly that count.
TEST(PrivateBetaOperationProgressTest, LinesOpenWithTheCompletedUnitsTheyTravelWith) {
    // The manifest supplies the request that the associated data is built from.
    const PrivateBetaAnalysisManifest manifest(
        testing::testDataJson("fuzz/AnalysisManifest/transcribe.json"),
        *PrivateBetaOperationUTC::date("2025-03-01T11:00:00.000Z"));
    const Bytes requestKey(32, 0x5c);
    const std::string lines = R"([{"text":"Hej"}])";
    const auto nonce = Crypto::provisionalLinesNonce(randomTail);
    // Sealed under associated data bound to completed count 7, the same 7 the message carries in
    // its progress.
    const auto sealed = Crypto::sealCiphertextThenTag(
        std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()), requestKey,
        nonce, Crypto::provisionalLinesAAD(manifest.request(), 7));
    const PrivateBetaOperationProgress sent(requestID, EngineProgress::make(7, 20, {}), false,
                                            false, false, false, Bytes(nonce.begin(), nonce.end()),
                                            sealed);

    // Goes through the JSON, so the receiving side holds only what the wire carries.
    const PrivateBetaOperationProgress received(sent.json());
    // Opens with the completed count read back from the message. Had the sender sealed under any
    // other count, this would not give back the lines.
    const auto opened = Crypto::openCiphertextThenTag(
        *received.linesCiphertext(), requestKey, *received.linesNonce(),
        Crypto::provisionalLinesAAD(manifest.request(), received.progress()->completed()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data()), opened.size()), lines);
}

}  // namespace
}  // namespace kavri::privatebetaoperationprogresstest
