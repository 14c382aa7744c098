/*
 * Tests the three document kinds against the shared vectors in jobs/job-record-vectors.json.
 * Encoding must reproduce the vector bytes exactly, and decoding must give back an equal value.
 * outcome turns whatever a step throws into one comparable text, so the refusal tables can pair
 * each input with "accepted", "invalidValue" or a rules sentence. Further tests pin the
 * sealed-lines size limit and bounds, the clamping of model hold words, the turn words and the
 * failure codes a job can carry.
 */
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "platform/text/Base64.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri::privatebetainferencedescriptorstest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Case = PrivateBetaOperationError::Case;
using Update = PrivateBetaInferenceUpdate;

// The identifier the vector documents were written with; the byte-for-byte comparisons depend on
// it.
const std::string requestID = "0123456789abcdef0123456789abcdef";
// This sentence is thrown by PrivateBetaSealedLines itself. The next three must match the relay
// sentences in the descriptors' source exactly.
const std::string linesSentence =
    "sealed lines need a unit, their own nonce and a bounded ciphertext";
const std::string relayLinesSentence =
    "the relay's sealed lines are not a unit, a nonce and a ciphertext";
const std::string holdWordSentence = "the relay's model hold is not a word";
const std::string holdSentence =
    "the relay's model hold is neither waiting, released nor a percent from 0 to 100";

// Loaded once on first use and shared by every test.
const Json& vectors() {
    static const Json loaded = testing::testDataJson("jobs/job-record-vectors.json");
    return loaded;
}

std::string document(const char* kind) {
    return vectors()["documents"][kind].get<std::string>();
}

std::string manifestSHA256() {
    // Taken from the job vector so the descriptors built here match the vector bytes.
    return Json::parse(document("job"))["manifestSha256"];
}

Bytes linesNonce() {
    return testing::hexBytes(vectors()["lines"]["nonce"]);
}

// Seven completed lines with the vectors' nonce and ciphertext, which is the value the "lines"
// document encodes.
PrivateBetaSealedLines vectorLines() {
    return PrivateBetaSealedLines(7, linesNonce(),
                                  testing::hexBytes(vectors()["lines"]["ciphertext"]));
}

// The error a step throws, as one comparable text.
std::string outcome(const std::function<void()>& step) {
    // A PrivateBetaOperationError of any kind other than invalidValue reads as
    // "cryptographicFailure". A KavriRulesError reads as its sentence, or "rules invalidValue"
    // when it has none. Any other exception escapes and fails the test, and a step that throws
    // nothing is "accepted".
    try {
        step();
    } catch (const PrivateBetaOperationError& error) {
        return error.kind() == Case::invalidValue ? "invalidValue" : "cryptographicFailure";
    } catch (const KavriRulesError& error) {
        return error.sentence().value_or("rules invalidValue");
    }
    return "accepted";
}

std::string progressOutcome(const std::string& bytes) {
    return outcome([&] { PrivateBetaInferenceProgressDescriptor::decode(bytes); });
}

// The document with blanks after its opening brace to make it size bytes long.
std::string blankedTo(std::string bytes, std::size_t size) {
    // Spaces after the opening brace keep the JSON valid while changing its length. For example, a
    // 100-byte document padded to 1,024 gets 924 spaces. size must be at least the current length,
    // because the subtraction is unsigned.
    bytes.insert(1, std::string(size - bytes.size(), ' '));
    return bytes;
}

// Each vector must be hit exactly by encode and read back to an equal value, including the
// separate "released" document for a nullopt hold.
TEST(PrivateBetaInferenceDescriptorsTest, WritesTheIndependentBytes) {
    const PrivateBetaInferenceJobDescriptor job(requestID, manifestSHA256());
    EXPECT_EQ(job.encode(), document("job"));
    const std::string ciphertextSHA256 = Json::parse(document("result"))["ciphertextSha256"];
    const PrivateBetaInferenceResultDescriptor result(requestID, manifestSHA256(),
                                                      ciphertextSHA256);
    EXPECT_EQ(result.encode(), document("result"));

    const std::pair<const char*, Update> progress[] = {
        {"units", Update{*EngineProgress::make(7, 120, {})}},
        {"lines", Update{vectorLines()}},
        {"computerBusy", Update{Update::ComputerBusy{true}}},
        {"openRouterLine", Update{Update::OpenRouterLine{false}}},
        {"turn", Update{PrivateBetaJobTurn::recording}},
        {"modelHold", Update{Update::ModelHold{PrivateBetaModelHold::downloading(42)}}},
        {"released", Update{Update::ModelHold{std::nullopt}}},
    };
    for (const auto& [kind, update] : progress) {
        const PrivateBetaInferenceProgressDescriptor descriptor(requestID, update);
        EXPECT_EQ(descriptor.encode(), document(kind)) << kind;
        EXPECT_EQ(PrivateBetaInferenceProgressDescriptor::decode(document(kind)), descriptor)
            << kind;
    }
    EXPECT_EQ(PrivateBetaInferenceJobDescriptor::decode(document("job")), job);
    EXPECT_EQ(PrivateBetaInferenceResultDescriptor::decode(document("result")), result);
}

TEST(PrivateBetaInferenceDescriptorsTest, ValidatingConstructorsCheckIdentifiers) {
    // A valid digest of 64 lower-case 'c' characters, so each step below breaks exactly one rule.
    const std::string digest(64, 'c');
    // The steps break one rule each: a 31-digit identifier, an upper-case digest, a 63-digit
    // ciphertext digest and an identifier with upper-case digits. Every one must give
    // invalidValue.
    const std::function<void()> steps[] = {
        [&] { PrivateBetaInferenceJobDescriptor(std::string(31, 'a'), digest); },
        [&] { PrivateBetaInferenceJobDescriptor(requestID, std::string(64, 'C')); },
        [&] { PrivateBetaInferenceResultDescriptor(requestID, digest, std::string(63, 'c')); },
        [&] {
            PrivateBetaInferenceProgressDescriptor("0123456789ABCDEF0123456789abcdef",
                                                   *EngineProgress::make(0, 1, {}));
        },
    };
    for (const auto& step : steps) EXPECT_EQ(outcome(step), "invalidValue");
}

TEST(PrivateBetaInferenceDescriptorsTest, JobAndResultReadersRefuseEachCheck) {
    const Json job = Json::parse(document("job"));
    const Json result = Json::parse(document("result"));
    struct Row {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    // The object is taken by value, so each row changes its own copy and the base job document
    // stays intact for the next row.
    const auto changed = [](Json object, const std::function<void(Json&)>& change) {
        change(object);
        return JsonWriter::platformStyle(object);
    };
    // The limit is inclusive: 1,024 bytes is accepted and 1,025 is refused. A repeated key, a
    // list, an extra or missing key, a respelled key, another version, or a number where text
    // belongs each give invalidValue.
    const Row rows[] = {
        {"empty", "", "invalidValue"},
        {"1,024 bytes", blankedTo(document("job"), 1'024), "accepted"},
        {"1,025 bytes", blankedTo(document("job"), 1'025), "invalidValue"},
        {"not JSON", "{\"version\":", "invalidValue"},
        {"repeated key", R"({"version":"a","version":"b","requestId":"c"})", "invalidValue"},
        {"a list", "[]", "invalidValue"},
        {"one key more", changed(job, [](Json& o) { o["extra"] = "x"; }), "invalidValue"},
        {"one key fewer", changed(job, [](Json& o) { o.erase("manifestSha256"); }), "invalidValue"},
        {"requestID spelling",
         changed(job,
                 [](Json& o) {
                     // Key names are compared exactly, so "requestID" does not stand in for
                     // "requestId".
                     o["requestID"] = o["requestId"];
                     o.erase("requestId");
                 }),
         "invalidValue"},
        {"version",
         changed(job, [](Json& o) { o["version"] = "kavri.private-beta-inference-xpc.v2"; }),
         "invalidValue"},
        {"version number", changed(job, [](Json& o) { o["version"] = 1; }), "invalidValue"},
        {"digest number", changed(job, [](Json& o) { o["manifestSha256"] = 1; }), "invalidValue"},
        {"short request", changed(job, [](Json& o) { o["requestId"] = "0123"; }), "invalidValue"},
        {"valid", document("job"), "accepted"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome([&] { PrivateBetaInferenceJobDescriptor::decode(row.bytes); }),
                  row.expected)
            << row.name;
    }

    // The job vector fails here because it lacks "ciphertextSha256", and an upper-case digest
    // fails the result constructor.
    const Row resultRows[] = {
        {"1,024 bytes", blankedTo(document("result"), 1'024), "accepted"},
        {"1,025 bytes", blankedTo(document("result"), 1'025), "invalidValue"},
        {"one key fewer", changed(result, [](Json& o) { o.erase("ciphertextSha256"); }),
         "invalidValue"},
        {"a job document", document("job"), "invalidValue"},
        {"capital digest",
         changed(result, [](Json& o) { o["ciphertextSha256"] = std::string(64, 'F'); }),
         "invalidValue"},
        {"valid", document("result"), "accepted"},
    };
    for (const auto& row : resultRows) {
        EXPECT_EQ(outcome([&] { PrivateBetaInferenceResultDescriptor::decode(row.bytes); }),
                  row.expected)
            << row.name;
    }
}

// Starts from a valid version and identifier, so each change only adds the update keys, or breaks
// one field, for its row.
std::string progressDocument(const std::function<void(Json&)>& change) {
    Json object = Json::object();
    object["version"] = PrivateBetaInferenceXPCContract::version;
    object["requestId"] = requestID;
    change(object);
    return JsonWriter::platformStyle(object);
}

TEST(PrivateBetaInferenceDescriptorsTest, ProgressReaderRefusesEachCheck) {
    const std::string lines = document("lines");
    const auto withLines = [&](const std::function<void(Json&)>& change) {
        Json object = Json::parse(lines);
        change(object);
        return JsonWriter::platformStyle(object);
    };
    struct Row {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // No update key, or two update kinds together, matches no key set. Only the lines kind may
    // exceed 1,024 bytes. Hold and lines rows expect the exact sentence of the step that refused
    // them rather than invalidValue.
    const Row rows[] = {
        {"empty", "", "invalidValue"},
        {"not JSON", "{", "invalidValue"},
        {"no update key", progressDocument([](Json&) {}), "invalidValue"},
        {"busy and turn", progressDocument([](Json& o) {
             // A busy key and a turn key together match none of the six exact key sets.
             o["computerBusy"] = true;
             o["turn"] = "queued";
         }),
         "invalidValue"},
        {"one unit key alone", progressDocument([](Json& o) { o["completedUnits"] = 1; }),
         "invalidValue"},
        {"busy of 1,024 bytes", blankedTo(document("computerBusy"), 1'024), "accepted"},
        {"busy of 1,025 bytes", blankedTo(document("computerBusy"), 1'025), "invalidValue"},
        {"units of 1,025 bytes", blankedTo(document("units"), 1'025), "invalidValue"},
        {"lines of 1,025 bytes", blankedTo(document("lines"), 1'025), "accepted"},
        {"version", progressDocument([](Json& o) {
             // The version is checked for every kind, here on an otherwise valid busy report.
             o["version"] = "v1";
             o["computerBusy"] = true;
         }),
         "invalidValue"},
        {"request number", progressDocument([](Json& o) {
             // A numeric requestId fails requireText before the turn is ever read.
             o["requestId"] = 5;
             o["turn"] = "begun";
         }),
         "invalidValue"},
        {"busy as a number", progressDocument([](Json& o) { o["computerBusy"] = 1; }),
         "invalidValue"},
        {"cloud line as text", progressDocument([](Json& o) { o["openRouterLine"] = "true"; }),
         "invalidValue"},
        {"unknown turn", progressDocument([](Json& o) { o["turn"] = "waiting"; }), "invalidValue"},
        {"turn as a number", progressDocument([](Json& o) { o["turn"] = 0; }), "invalidValue"},
        {"hold as a number", progressDocument([](Json& o) { o["modelHold"] = 50; }),
         holdWordSentence},
        {"hold of 101", progressDocument([](Json& o) { o["modelHold"] = "downloading:101"; }),
         holdSentence},
        {"hold of -1", progressDocument([](Json& o) { o["modelHold"] = "downloading:-1"; }),
         holdSentence},
        {"hold of nothing", progressDocument([](Json& o) { o["modelHold"] = "downloading:"; }),
         holdSentence},
        {"lines count as text", withLines([](Json& o) { o["linesCompleted"] = "7"; }),
         relayLinesSentence},
        {"lines count fraction", withLines([](Json& o) { o["linesCompleted"] = 7.5; }),
         relayLinesSentence},
        {"lines nonce unpadded", withLines([](Json& o) { o["linesNonce"] = "S1ZQAf/+/fwBAgME="; }),
         relayLinesSentence},
        {"lines ciphertext number", withLines([](Json& o) { o["linesCiphertext"] = 3; }),
         relayLinesSentence},
        {"lines of 10,001 units", withLines([](Json& o) { o["linesCompleted"] = 10'001; }),
         linesSentence},
        {"lines nonce of another kind", withLines([](Json& o) {
             // This nonce reads as canonical base64, so the relay sentence does not apply;
             // PrivateBetaSealedLines refuses the nonce with its own sentence.
             o["linesNonce"] = base64Encode(Bytes{'K', 'V', 'N', 1, 0, 0, 0, 0, 0, 0, 0, 0});
         }),
         linesSentence},
        {"lines with a bad request", withLines([](Json& o) { o["requestId"] = "x"; }),
         "invalidValue"},
        {"units as a boolean", progressDocument([](Json& o) {
             // A boolean is not a wire integer, even though JSON libraries can convert true to 1.
             o["completedUnits"] = true;
             o["totalUnits"] = 10;
         }),
         "invalidValue"},
        {"zero total units", progressDocument([](Json& o) {
             // The count members are well formed, so this refusal comes from EngineProgress::make.
             o["completedUnits"] = 0;
             o["totalUnits"] = 0;
         }),
         "invalidValue"},
        {"completed beyond total", progressDocument([](Json& o) {
             // Eleven completed out of ten is refused even though both values are valid integers.
             o["completedUnits"] = 11;
             o["totalUnits"] = 10;
         }),
         "invalidValue"},
        {"10,001 total units", progressDocument([](Json& o) {
             // The total is bounded as well: 10,001 is refused.
             o["completedUnits"] = 1;
             o["totalUnits"] = 10'001;
         }),
         "invalidValue"},
        {"units as whole doubles",
         R"({"completedUnits":3.0,"requestId":")" + requestID +
             R"(","totalUnits":1e1,"version":"kavri.private-beta-inference-xpc.v1"})",
         "accepted"},
        {"busy true", progressDocument([](Json& o) { o["computerBusy"] = true; }), "accepted"},
    };
    // The hand-written row shows that 3.0 and 1e1 are accepted as unit counts, which platformStyle
    // would never produce from integers.
    for (const auto& row : rows) EXPECT_EQ(progressOutcome(row.bytes), row.expected) << row.name;

    // Beyond being accepted, the decoded report must carry the busy value that was written.
    const auto busy = PrivateBetaInferenceProgressDescriptor::decode(
        progressDocument([](Json& o) { o["computerBusy"] = true; }));
    EXPECT_EQ(busy.update(), Update{Update::ComputerBusy{true}});
}

TEST(PrivateBetaInferenceDescriptorsTest, LargestSealedLinesMeetTheDocumentLimit) {
    // A ciphertext of 4 MiB whose base64 holds no "/" fits; one whose base64 is all "/" takes
    // two bytes per slash and passes the limit.
    const PrivateBetaInferenceProgressDescriptor plain(
        requestID, Update{PrivateBetaSealedLines(10'000, linesNonce(), Bytes(4'194'304, 0))});
    const std::string bytes = plain.encode();
    EXPECT_LE(bytes.size(), PrivateBetaInferenceProgressDescriptor::maximumLinesDescriptorBytes);

    const PrivateBetaInferenceProgressDescriptor slashes(
        requestID, Update{PrivateBetaSealedLines(1, linesNonce(), Bytes(4'194'304, 0xff))});
    EXPECT_EQ(outcome([&] { slashes.encode(); }), "invalidValue");
    // Reading holds to the same limit before parsing.
    EXPECT_EQ(progressOutcome(blankedTo(
                  bytes, PrivateBetaInferenceProgressDescriptor::maximumLinesDescriptorBytes + 1)),
              "invalidValue");
}

// The constructor bounds, shown by these rows: 0 to 10,000 units, a 12-byte nonce with its leading
// bytes and magic intact, and a ciphertext of 17 to 4,194,304 bytes. Each row breaks one bound or
// sits exactly on a limit.
TEST(PrivateBetaInferenceDescriptorsTest, SealedLinesKeepTheirBounds) {
    const Bytes nonce = linesNonce();
    const Bytes shortNonce(nonce.begin(), nonce.end() - 1);
    // The first four bytes are dropped, so the nonce is both short and shifted.
    const Bytes tailOnly(nonce.begin() + 4, nonce.end());
    Bytes otherMagic = nonce;
    // Only the fourth byte changes, so the length stays right while the magic is wrong.
    otherMagic[3] = 2;
    struct Row {
        const char* name;
        std::int64_t completed;
        Bytes nonce;
        std::size_t ciphertextBytes;
        std::string expected;
    };
    const Row rows[] = {
        {"10,001 units", 10'001, nonce, 17, linesSentence},
        {"negative units", -1, nonce, 17, linesSentence},
        {"11-byte nonce", 0, shortNonce, 17, linesSentence},
        {"nonce without its four leading bytes", 0, tailOnly, 17, linesSentence},
        {"another magic", 0, otherMagic, 17, linesSentence},
        {"16-byte ciphertext", 0, nonce, 16, linesSentence},
        {"4,194,305-byte ciphertext", 0, nonce, 4'194'305, linesSentence},
        {"smallest", 0, nonce, 17, "accepted"},
        {"largest", 10'000, nonce, 4'194'304, "accepted"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome([&] {
                      PrivateBetaSealedLines(row.completed, row.nonce,
                                             Bytes(row.ciphertextBytes, 1));
                  }),
                  row.expected)
            << row.name;
    }
}

// fromWord accepts "waiting" and "downloading:" followed by 0 to 100, leading zeros included. It
// refuses spaces, suffixes, overflow, other capitalisation and "released", which only readHold
// maps to nullopt. Writing clamps out-of-range percents.
TEST(PrivateBetaInferenceDescriptorsTest, ModelHoldWordsClampWhenWritten) {
    struct Row {
        std::string word;
        std::optional<PrivateBetaModelHold> hold;
    };
    const Row reads[] = {
        {"waiting", PrivateBetaModelHold::waiting()},
        {"downloading:0", PrivateBetaModelHold::downloading(0)},
        {"downloading:100", PrivateBetaModelHold::downloading(100)},
        {"downloading:007", PrivateBetaModelHold::downloading(7)},
        {"downloading:101", std::nullopt},
        {"downloading:-1", std::nullopt},
        {"downloading:", std::nullopt},
        {"downloading:5x", std::nullopt},
        {"downloading: 5", std::nullopt},
        {"downloading:99999999999999999999", std::nullopt},
        {"released", std::nullopt},
        {"Waiting", std::nullopt},
    };
    for (const auto& row : reads)
        EXPECT_EQ(PrivateBetaModelHold::fromWord(row.word), row.hold) << row.word;

    // The value constructed with 150 is written as 100, and the one constructed with -5 is written
    // as 0.
    EXPECT_EQ(PrivateBetaModelHold::downloading(150).word(), "downloading:100");
    EXPECT_EQ(PrivateBetaModelHold::downloading(-5).word(), "downloading:0");
    EXPECT_EQ(PrivateBetaModelHold::word(std::nullopt), "released");
    // A download hold reports its clamped percent as units out of 100; waiting has no units.
    EXPECT_EQ(PrivateBetaModelHold::downloading(150).progress(),
              EngineProgress::make(100, 100, {}));
    EXPECT_EQ(PrivateBetaModelHold::downloading(-5).progress(), EngineProgress::make(0, 100, {}));
    EXPECT_EQ(PrivateBetaModelHold::waiting().progress(), std::nullopt);

    const auto held = PrivateBetaInferenceProgressDescriptor::decode(
        progressDocument([](Json& o) { o["modelHold"] = "downloading:100"; }));
    EXPECT_EQ(held.update(), Update{Update::ModelHold{PrivateBetaModelHold::downloading(100)}});
    const PrivateBetaInferenceProgressDescriptor clamped(
        requestID, Update{Update::ModelHold{PrivateBetaModelHold::downloading(150)}});
    // encode writes the clamped word, so a descriptor built with 150 produces a document that
    // reads back as 100.
    EXPECT_NE(clamped.encode().find("\"downloading:100\""), std::string::npos);
}

// Every turn must survive the round trip through its word, and the words are matched
// case-sensitively.
TEST(PrivateBetaInferenceDescriptorsTest, TurnsReadTheirThreeWords) {
    for (const auto turn : PrivateBetaJobTurns::allCases) {
        EXPECT_EQ(PrivateBetaJobTurns::fromRawValue(PrivateBetaJobTurns::rawValue(turn)), turn);
    }
    EXPECT_EQ(PrivateBetaJobTurns::fromRawValue("Queued"), std::nullopt);
}

// Exactly these ten codes are carried as inference failures; every other code, and the worker and
// processing codes, give none.
TEST(PrivateBetaInferenceDescriptorsTest, FailureCarriesOnlyItsTenCodes) {
    const std::set<std::string_view> carried = {"cancelled",
                                                "openrouter_key_missing",
                                                "openrouter_key_rejected",
                                                "not_enough_memory",
                                                "model_not_installed",
                                                "language_not_transcribed",
                                                "model_no_space",
                                                "model_download_failed",
                                                "openrouter_no_credit",
                                                "openrouter_no_endpoint"};
    for (const auto code : PrivateBetaOperationFailureCodes::allCases) {
        const auto word = PrivateBetaOperationFailureCodes::rawValue(code);
        const auto failure = PrivateBetaInferenceFailure::of(code);
        EXPECT_EQ(failure.has_value(), carried.contains(word)) << word;
        EXPECT_EQ(PrivateBetaInferenceFailure::ofWireCode(word).has_value(), carried.contains(word))
            << word;
        // A carried failure must map back to the same code it was built from.
        if (failure) {
            EXPECT_EQ(failure->code(), code);
            // The phone is told the carried code, not a worker failure.
            EXPECT_EQ(PrivateBetaOperationFailureCodes::of(*failure), code);
        }
    }
    EXPECT_EQ(PrivateBetaInferenceFailure::ofWireCode("worker_failed"), std::nullopt);
    EXPECT_EQ(PrivateBetaInferenceFailure::ofWireCode("processing_failed"), std::nullopt);
    EXPECT_EQ(PrivateBetaInferenceFailure::ofWireCode("Cancelled"), std::nullopt);
}

}  // namespace
}  // namespace kavri::privatebetainferencedescriptorstest
