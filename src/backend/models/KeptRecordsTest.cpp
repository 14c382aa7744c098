/*
 * Tests the three readers of kept state-folder records: the computer score, the per-language model
 * choices and the accelerator selection. Each test writes only the files it needs into a fresh
 * ScratchFolder through put, calls the static reader or writer, and compares the answer with a
 * table row or a fixed expectation. The model-choices tests also check that choose rewrites the
 * file only for an admitted pair and leaves it byte for byte otherwise. The GPU-engine tests
 * check, reader by reader, when the inference program's own accelerators.json is used and when the
 * shared one in the state folder answers instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "backend/models/KeptComputerScore.hpp"
#include "backend/models/KeptGpuEngines.hpp"
#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/KeptStateFile.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri::keptrecordstest {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::thrownCase;

// Backend ids the expectations below rely on: vede is kept for Danish, parakeet for English, and
// smallDanish for Faroese and Swedish.
constexpr const char* vede = "local:qernod91/vede-v0.2";
constexpr const char* smallDanish = "local:qernod91/whisper-small-danish";
constexpr const char* parakeet = "local:nvidia/parakeet-tdt-0.6b-v2";

// Parent folders are made first so a row can write into a nested folder such as
// engines-kavri-inference. Binary mode writes the text exactly, so an empty text leaves an empty
// file, which is a different case from no file at all.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the file whole up to 1 << 20 = 1,048,576 bytes and refuses anything longer; used to
// compare the exact bytes on disk after choose.
std::optional<std::string> contents(const fs::path& path) {
    return WholeFile::read(path, 1 << 20, WholeFile::Longer::refuse);
}

// The rows show that only a top-level object whose "score" is a number with no fraction, from 0 to
// 100, gives a value: 72.0 reads as 72, while 72.5, booleans, null, strings, 101, -1 and numbers
// beyond 64-bit range read as nothing, and other members are ignored.
TEST(KeptComputerScoreTest, ReadsOnlyAWholeScoreFrom0To100) {
    struct Row {
        const char* file;  // nullptr: no file
        std::optional<std::int64_t> score;
    };
    const Row rows[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[72]", std::nullopt},
        {"72", std::nullopt},
        {R"({"tier":"good"})", std::nullopt},
        {R"({"score":true})", std::nullopt},
        {R"({"score":false})", std::nullopt},
        {R"({"score":null})", std::nullopt},
        {R"({"score":"72"})", std::nullopt},
        {R"({"score":72.5})", std::nullopt},
        {R"({"score":101})", std::nullopt},
        {R"({"score":-1})", std::nullopt},
        {R"({"score":1e300})", std::nullopt},
        {R"({"score":-1e300})", std::nullopt},
        {R"({"score":18446744073709551616})", std::nullopt},
        {R"({"score":72})", 72},
        {R"({"score":72.0})", 72},
        {R"({"score":0})", 0},
        {R"({"score":100})", 100},
        {R"({"checkedAt":"x","gpu":7,"score":55,"tier":"none"})", 55},
    };
    // Each row gets its own folder, so no file from an earlier row can remain.
    for (const auto& row : rows) {
        ScratchFolder state;
        // A null file means no file is written, which differs from "" (an empty file); both read
        // as nothing.
        if (row.file != nullptr) put(state / "computer-score.json", row.file);
        EXPECT_EQ(KeptComputerScore::read(state.path()), row.score)
            << (row.file ? row.file : "(no file)");
    }
}

// The padding alone makes the file about 20 bytes longer than KeptStateFile::largestFile, so a
// valid score still reads as nothing: the size limit is checked before any parsing.
TEST(KeptComputerScoreTest, AFileTooLargeForAKeptRecordReadsAsNothing) {
    ScratchFolder state;
    put(state / "computer-score.json",
        R"({"score":72,"pad":")" + std::string(KeptStateFile::largestFile, 'x') + "\"}");
    EXPECT_EQ(KeptComputerScore::read(state.path()), std::nullopt);
}

// A file is usable only as an object with schema "kavri.model-choices.v1" and a "routes" object
// whose values are all strings; one non-string value, as in "en":7, drops every pair. Within a
// usable file, each pair is judged on its own: keys such as "DA", "dan", "e", "engl" or "da\n",
// and backends the rules do not admit for that language, are dropped, and the rest stay.
TEST(KeptModelChoicesTest, ReadsTheAdmittedPairsOfAUsableFile) {
    using Choices = KeptModelChoices::Choices;
    struct Row {
        std::string file;
        Choices choices;
    };
    const std::string schema = R"("schema":"kavri.model-choices.v1")";
    const Row rows[] = {
        {"", {}},
        {"[]", {}},
        {R"({"routes":{"da":")" + std::string(vede) + R"("},"schema":"kavri.model-choices.v2"})",
         {}},
        {R"({"routes":{"da":")" + std::string(vede) + R"("}})", {}},
        {"{" + schema + "}", {}},
        {R"({"routes":["da"],)" + schema + "}", {}},
        {R"({"routes":{"da":")" + std::string(vede) + R"(","en":7},)" + schema + "}", {}},
        {R"({"routes":{"da":")" + std::string(vede) + R"(","DA":")" + std::string(vede) +
             R"(","dan":"local:unknown"},)" + schema + "}",
         {{"da", vede}}},
        {R"({"routes":{"da\n":")" + std::string(vede) + R"(","en":")" + parakeet + R"("},)" +
             schema + "}",
         {{"en", parakeet}}},
        {R"({"routes":{"e":")" + std::string(vede) + R"(","engl":")" + vede +
             R"(","en":"openrouter:x","fo":")" + smallDanish + R"("},)" + schema + "}",
         {{"fo", smallDanish}}},
    };
    for (const auto& row : rows) {
        ScratchFolder state;
        put(state / "model-choices.json", row.file);
        EXPECT_EQ(KeptModelChoices::read(state.path()), row.choices) << row.file;
    }
    // A folder with no model-choices.json reads as an empty map, not as an error.
    ScratchFolder empty;
    EXPECT_TRUE(KeptModelChoices::read(empty.path()).empty());
}

// Every row is either a language that is not of the lowercase two-letter form or a backend the
// rules do not admit, including removals (null backend) with a malformed language. Each must throw
// KavriRulesError refused with KeptModelChoices::refusal.
TEST(KeptModelChoicesTest, ChooseRefusesAMalformedPairAndLeavesTheFile) {
    struct Row {
        std::optional<std::string> backendID;
        std::string language;
    };
    const Row rows[] = {
        {vede, "en-US"},
        {vede, "EN"},
        {vede, "e"},
        {vede, "engl"},
        {vede, "da\n"},
        {vede, ""},
        {vede, "d1"},
        {"local:unknown", "en"},
        {"local:parakeet", "en"},
        {std::nullopt, "en-US"},
        {std::nullopt, "DA"},
    };
    ScratchFolder state;
    const std::string kept =
        R"({"routes":{"da":")" + std::string(vede) + R"("},"schema":"kavri.model-choices.v1"})";
    put(state / "model-choices.json", kept);
    for (const auto& row : rows) {
        try {
            KeptModelChoices::choose(row.backendID, row.language, state.path());
            ADD_FAILURE() << "accepted " << row.language;
        } catch (const KavriRulesError& error) {
            EXPECT_EQ(error, KavriRulesError::refused(std::string(KeptModelChoices::refusal)));
        }
        // Checked after every row, so a refused call that still rewrote the file fails at that
        // row.
        EXPECT_EQ(contents(state / "model-choices.json"), kept);
    }
}

// The starting file holds an "en" pair to a package that is no longer admitted; any write must
// drop it while keeping the admitted "sv" pair.
TEST(KeptModelChoicesTest, ChooseSetsAndRemovesAndDropsPairsNoLongerAdmitted) {
    ScratchFolder state;
    const fs::path file = state / "model-choices.json";
    put(file, R"({"routes":{"en":"local:dropped/package","sv":")" + std::string(smallDanish) +
                  R"("},"schema":"kavri.model-choices.v1"})");

    KeptModelChoices::choose(std::string(vede), "da", state.path());
    // The written text lists keys in ascending order, escapes each / as \/, and puts schema after
    // routes; that exact form is what is compared.
    EXPECT_EQ(
        contents(file),
        R"({"routes":{"da":"local:qernod91\/vede-v0.2","sv":"local:qernod91\/whisper-small-danish"},"schema":"kavri.model-choices.v1"})");

    // Sets English, removes Swedish, then removes French, which has no pair; the last call must
    // not throw and must leave the others as they are.
    KeptModelChoices::choose(std::string(parakeet), "en", state.path());
    KeptModelChoices::choose(std::nullopt, "sv", state.path());
    KeptModelChoices::choose(std::nullopt, "fr", state.path());
    EXPECT_EQ(KeptModelChoices::read(state.path()),
              (KeptModelChoices::Choices{{"da", vede}, {"en", parakeet}}));

    KeptModelChoices::choose(std::nullopt, "en", state.path());
    EXPECT_EQ(KeptModelChoices::read(state.path()), (KeptModelChoices::Choices{{"da", vede}}));
}

// The state folder does not exist, so the write fails with SystemError, and choose must not create
// the folder.
TEST(KeptModelChoicesTest, AFailedWriteIsThrownAndLeavesNoFile) {
    ScratchFolder scratch;
    const fs::path missing = scratch / "no-such-state";
    EXPECT_THROW(KeptModelChoices::choose(std::string(vede), "da", missing), SystemError);
    EXPECT_FALSE(fs::exists(missing));
}

class KeptGpuEnginesTest : public ::testing::Test {
  protected:
    // A selection record with the given choices and baselines members (raw JSON, or none).
    static std::string record(const std::optional<std::string>& choices,
                              const std::optional<std::string>& baselines,
                              const std::string& schema = "kavri.accelerator-selection.v3") {
        // Every record has a schema and an unrelated "verdicts" member with nested arrays and
        // objects, so the readers are shown to ignore members they do not use. The default schema
        // is v3.
        std::string text = R"({"schema":")" + schema + R"(","verdicts":{"x":[1,{"y":2}]})";
        if (choices) text += R"(,"choices":)" + *choices;
        if (baselines) text += R"(,"routeBaselines":)" + *baselines;
        return text + "}";
    }
    // The inference program's own record lives under engines-kavri-inference; putShared writes the
    // shared record at the state folder's root.
    void putOwn(const std::string& text) {
        put(state / "engines-kavri-inference" / "accelerators.json", text);
    }
    void putShared(const std::string& text) { put(state / "accelerators.json", text); }

    using Names = std::set<std::string, std::less<>>;
    ScratchFolder state;
    // Mixes a cuda whisper.cpp choice, a cpu sherpa-onnx choice, one without a backend member and
    // one whose backend is a number; the expectations show only the first two reach backends and
    // only whisper.cpp reaches read.
    const std::string ownChoices =
        R"({"whisper.cpp":{"backend":"cuda","engine":"whisper.cpp","device":{"name":"GPU"}},)"
        R"("sherpa-onnx":{"backend":"cpu"},"mlx":{"module":"m"},"odd":{"backend":3}})";
    const std::string sharedChoices = R"({"whisper.cpp":{"backend":"vulkan"}})";
};

// programFolder prefixes "engines-" to the program name; recordFiles lists the program's own
// record before the shared one.
TEST_F(KeptGpuEnginesTest, NamesItsFolderAndTriesTheInferenceProgramsRecordFirst) {
    EXPECT_EQ(KeptGpuEngines::programFolder("kavri-inference", "/s"),
              fs::path("/s/engines-kavri-inference"));
    const auto files = KeptGpuEngines::recordFiles("/s");
    EXPECT_EQ(files[0], fs::path("/s/engines-kavri-inference/accelerators.json"));
    EXPECT_EQ(files[1], fs::path("/s/accelerators.json"));
}

// With both records valid, all three readers answer from the own record alone: the shared vulkan
// choice and "other" baseline do not appear, and the integer 9 reads as 9.0.
TEST_F(KeptGpuEnginesTest, BothRecordsValidTheInferenceProgramsOwnAnswers) {
    putOwn(record(ownChoices, R"({"local:qernod91/vede-v0.2":3.5,"r":9})"));
    putShared(record(sharedChoices, R"({"other":1.0})"));
    EXPECT_EQ(KeptGpuEngines::read(state.path()), Names{"whisper.cpp"});
    EXPECT_EQ(KeptGpuEngines::backends(state.path()),
              (KeptGpuEngines::Backends{{"whisper.cpp", "cuda"}, {"sherpa-onnx", "cpu"}}));
    EXPECT_EQ(KeptGpuEngines::baselines(state.path()),
              (KeptGpuEngines::Baselines{{"local:qernod91/vede-v0.2", 3.5}, {"r", 9.0}}));
}

// The rows show that a missing, non-JSON, schemaless or other-schema own record is skipped
// entirely, so both readers use the shared one. An own record with the right schema decides
// baselines on its own, reading them as empty when any is not a number, while invalid or absent
// own choices send read to the shared choices; an empty own choices object is used as is, giving
// no engines.
TEST_F(KeptGpuEnginesTest, FallsThroughToTheStateFoldersRecordAsEachReaderSays) {
    struct Row {
        const char* what;
        std::optional<std::string> own;  // none: no file
        Names read;
        KeptGpuEngines::Baselines baselines;
    };
    const KeptGpuEngines::Baselines shared{{"other", 1.0}};
    const Row rows[] = {
        {"no own record", std::nullopt, {"whisper.cpp"}, shared},
        {"own record not JSON", std::string("{"), {"whisper.cpp"}, shared},
        {"own record of another schema",
         record(ownChoices, R"({"r":1})", "kavri.accelerator-selection.v2"),
         {"whisper.cpp"},
         shared},
        {"own record without schema", std::string(R"({"choices":{}})"), {"whisper.cpp"}, shared},
        // Usable: baselines decided by it alone, choices taken from the next record.
        {"own record without choices", record(std::nullopt, std::nullopt), {"whisper.cpp"}, {}},
        {"own choices not all objects",
         record(R"({"whisper.cpp":"cuda"})", R"({"r":2})"),
         {"whisper.cpp"},
         KeptGpuEngines::Baselines{{"r", 2.0}}},
        {"own baselines not all numbers",
         record(ownChoices, R"({"r":2,"s":"fast"})"),
         {"whisper.cpp"},
         {}},
        {"own choices empty",
         record("{}", R"({"r":2})"),
         {},
         KeptGpuEngines::Baselines{{"r", 2.0}}},
    };
    putShared(record(sharedChoices, R"({"other":1.0})"));
    for (const auto& row : rows) {
        // Removing the own folder each time keeps a record from an earlier row from lingering; a
        // row without own leaves no own record.
        fs::remove_all(state / "engines-kavri-inference");
        if (row.own) putOwn(*row.own);
        EXPECT_EQ(KeptGpuEngines::read(state.path()), row.read) << row.what;
        EXPECT_EQ(KeptGpuEngines::baselines(state.path()), row.baselines) << row.what;
    }
}

// A cpu choice appears among backends but is excluded from the GPU engines read returns; a record
// without routeBaselines gives empty baselines.
TEST_F(KeptGpuEnginesTest, AProcessorChoiceIsInBackendsButNotAmongGpuEngines) {
    putShared(record(R"({"sherpa-onnx":{"backend":"cpu"}})", std::nullopt));
    EXPECT_EQ(KeptGpuEngines::read(state.path()), Names{});
    EXPECT_EQ(KeptGpuEngines::backends(state.path()),
              (KeptGpuEngines::Backends{{"sherpa-onnx", "cpu"}}));
    EXPECT_TRUE(KeptGpuEngines::baselines(state.path()).empty());
}

// With neither record present, all three readers return empty rather than throwing.
TEST_F(KeptGpuEnginesTest, NoRecordsReadEmpty) {
    EXPECT_TRUE(KeptGpuEngines::read(state.path()).empty());
    EXPECT_TRUE(KeptGpuEngines::backends(state.path()).empty());
    EXPECT_TRUE(KeptGpuEngines::baselines(state.path()).empty());
}

}  // namespace
}  // namespace kavri::keptrecordstest
