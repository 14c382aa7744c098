/*
 * Tests WhisperCppEngine against a locator that hands back a fixed program path and a runner that
 * plays whisper-cli: it records each command line, then writes the prepared per-piece JSON results
 * under the output bases named on that line and replays scripted standard-error lines. The fixture
 * installs a one-file model package under a scratch models root and roots every workspace in
 * another scratch folder, which must be empty after each call. Fast tests cover exact command
 * lines, where lines land in time, progress reports, the parsing helpers, refusals and failing
 * results. Long tests run the built whisper-cli, both directly and through an assembled CPU
 * accelerator module, and skip when it is not built.
 */
#include "inference/engines/WhisperCppEngine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SpeechPieces.hpp"
#include "inference/engines/testing/WhisperTestModel.hpp"
#include "inference/runtime/AcceleratorAssembly.hpp"
#include "inference/runtime/BundledRuntime.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "inference/score/testing/ListedProbe.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/FileCopy.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::CapturedLog;
using testing::ScratchFolder;
using testing::thrownCase;
using testing::whisperTestAudio;
using testing::whisperTestModelBytes;

// Records each request as "name@revision", so a test can check that the engine asked for
// whisper-cli at engineRevision, and always answers with the same path.
struct WhisperStandInLocator final : RuntimeLocating {
    std::filesystem::path program = "/programs/whisper-cli";
    mutable std::vector<std::string> asked;
    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override {
        asked.push_back(named + "@" + revision);
        return program;
    }
};

// Plays whisper-cli: records each command line, then runs its steps: "save K" writes the result
// of piece K (1-based) under the K-th output base and announces it; any other step is written
// as a standard-error line.
struct RecordingWhisperRunner final : RuntimeProcessRunning {
    // The workspace root handed to the engine; the fixture points it at its own scratch folder so
    // that workspacesGone can see any leftovers.
    std::filesystem::path root;
    // The JSON text to save for each piece, indexed from 0; a "save K" step writes results[K-1].
    std::vector<std::string> results;
    // Replayed in order on every call, so a test that makes several calls gets the same script
    // each time unless it replaces the steps.
    std::vector<std::string> steps;
    // Exit statuses by call number across the runner's whole life; a call beyond the list exits
    // with 0.
    std::vector<std::int32_t> statuses;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::filesystem::path> executables;
    std::vector<double> limits;
    std::vector<std::filesystem::path> workspaces;

    RuntimeProcessOutcome run(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& workspace,
                              const std::shared_ptr<TranscriptionCancellation>&, double limit,
                              const LineAction& standardErrorLine, const LineAction&) override {
        executables.push_back(executable);
        calls.push_back(arguments);
        limits.push_back(limit);
        workspaces.push_back(workspace);
        std::vector<std::string> bases;
        // Collects the value after each "--output-file", in order, so that bases[K-1] is piece K's
        // output base; stopping one short of the end keeps a trailing flag from reading past the
        // vector.
        for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
            if (arguments[index] == "--output-file") bases.push_back(arguments[index + 1]);
        }
        for (const auto& step : steps) {
            if (step.starts_with("save ")) {
                // "save 1" gives index 0; bases.at and results.at throw if a step names a piece
                // the command line or the prepared results do not have.
                const auto piece = std::stoul(step.substr(5)) - 1;
                // The engine reads each piece's result from its base plus ".json", for example
                // piece-00001-result.json.
                const auto file = bases.at(piece) + ".json";
                std::ofstream(file, std::ios::binary) << results.at(piece);
                // Uses the same announcement line whisper-cli prints, because the engine counts
                // saved pieces from these lines while the program runs.
                standardErrorLine("output_json: saving output to '" + file + "'");
            } else {
                standardErrorLine(step);
            }
        }
        // calls was just appended to, so this is the 0-based number of this call; with statuses
        // {0, 0, 3}, the third call on the runner exits with 3.
        const auto attempt = calls.size() - 1;
        return {attempt < statuses.size() ? statuses[attempt] : 0, "", false};
    }
    std::filesystem::path workspaceRoot() const override { return root; }
};

// One piece's result: its tokens spelling the words, each at the centiseconds given.
std::string whisperPieceResult(const std::vector<std::pair<std::string, int>>& tokens,
                               const std::string& language = "en") {
    // Builds the shape the engine parses: a result language and a transcription list holding one
    // segment whose text joins its tokens, each token carrying a t_dtw time in centiseconds. For
    // example {" Hello", 10}, {" there.", 40} gives the text " Hello there." with tokens at 10 and
    // 40, which the engine places 100 ms and 400 ms after the piece starts. An empty token list
    // gives one segment with empty text.
    Json result = {{"result", {{"language", language}}}, {"transcription", Json::array()}};
    Json segment = {{"text", ""}, {"tokens", Json::array()}};
    for (const auto& [text, time] : tokens) {
        segment["text"] = segment["text"].get<std::string>() + text;
        segment["tokens"].push_back({{"text", text}, {"t_dtw", time}});
    }
    result["transcription"].push_back(segment);
    return result.dump();
}

// Reports 8,000,000,000 bytes of free GPU memory, above requiredWorkingSet (3.9 GB), so the engine
// may run on the GPU; "cuda-test" is the module name that such a result reports.
GpuPolicy whisperGpuWithMemory() {
    return GpuPolicy([] { return std::optional<std::uint64_t>(8'000'000'000ULL); }, {}, {},
                     std::nullopt, std::nullopt, "cuda-test");
}

class WhisperCppEngineTest : public ::testing::Test {
  protected:
    // A package whose one file is the model bytes, installed under the models root.
    InstalledModelPackage package(
        const std::string& modelBytes, std::optional<std::string> stylePrompt = std::nullopt,
        ModelCatalog::LineTimes times = ModelCatalog::LineTimes::wordAlignment("tiny")) {
        // The bytes are hashed and measured in this staging file before they move, so the entry's
        // sha256 and size describe exactly the file that is installed as ggml-random.bin.
        const auto staged = scratch / "model.bin";
        std::ofstream(staged, std::ios::binary) << modelBytes;
        ModelCatalog::Entry entry;
        entry.backendID = "local:test/whisper-random";
        entry.files = {{"ggml-random.bin", InstalledModelPackage::sha256(staged),
                        static_cast<std::int64_t>(modelBytes.size()), std::nullopt}};
        entry.lineTimes = std::move(times);
        entry.stylePrompt = std::move(stylePrompt);
        InstalledModelPackage installed(models.path(), entry);
        std::filesystem::create_directories(installed.directory());
        std::filesystem::rename(staged, installed.directory() / "ggml-random.bin");
        // Writing the manifest completes the installed package before the engine is built on it.
        installed.writeManifest({});
        return installed;
    }

    WhisperCppEngine standInEngine(
        GpuPolicy gpu = GpuPolicy::cpuOnly(), std::optional<std::string> stylePrompt = std::nullopt,
        ModelCatalog::LineTimes times = ModelCatalog::LineTimes::wordAlignment("tiny")) {
        // The model bytes are just "model": the recording runner never opens the --model file, so
        // the content only has to hash and install.
        return WhisperCppEngine(package("model", std::move(stylePrompt), std::move(times)), locator,
                                runner, std::move(gpu));
    }

    TranscriptionEngineResult transcribe(WhisperCppEngine& engine,
                                         const std::vector<std::uint8_t>& audio,
                                         std::string_view language = "en") {
        // Uses the fixture's one cancellation token and keeps every progress report in order, so
        // tests can inspect reports after the call returns.
        return engine.transcribe(audio, language, token, [this](const EngineProgress& report) {
            reports.push_back(report);
        });
    }

    // The engine removes its workspace on every path, success or throw, so the shared root must be
    // empty after any call.
    bool workspacesGone() const { return std::filesystem::is_empty(workspaces.path()); }

    ScratchFolder scratch;
    ScratchFolder models;
    ScratchFolder workspaces;
    std::shared_ptr<WhisperStandInLocator> locator = std::make_shared<WhisperStandInLocator>();
    // Members are initialised in declaration order; workspaces is declared above, so its path
    // already exists when this runner's root is set.
    std::shared_ptr<RecordingWhisperRunner> runner = [this] {
        auto made = std::make_shared<RecordingWhisperRunner>();
        made->root = workspaces.path();
        return made;
    }();
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    std::vector<EngineProgress> reports;
};

// Two pieces: one second of noise from 0.5 s and another 29 s later (speech closer together
// would make one piece).
// The workspace path the engine gives the numbered piece's file: its number in five digits
// after "piece-", then the suffix.
std::string whisperPieceFile(const std::string& workspace, int number, const std::string& suffix) {
    // Pads the number to five digits, so piece 1 with suffix ".wav" becomes
    // <workspace>/piece-00001.wav.
    const std::string digits = std::to_string(number);
    return workspace + "/piece-" + std::string(5 - digits.size(), '0') + digits + suffix;
}

// Built once and shared by reference across tests. Tests turn a piece's start into milliseconds by
// dividing it by 16, so the cut indexes samples at 16 per millisecond.
const std::vector<std::uint8_t>& twoPieceAudio() {
    static const auto audio =
        whisperTestAudio({{0.5, false}, {1, true}, {29, false}, {1, true}, {0.5, false}});
    return audio;
}

// Checks the whole argument list: all --file entries come before all --output-file entries, each
// in piece order, and a CPU-only policy appends --no-gpu.
TEST_F(WhisperCppEngineTest, CommandLinesByteForByte) {
    const auto& audio = twoPieceAudio();
    const auto cut = SpeechPieces::cut(audio);
    ASSERT_EQ(cut.size(), 2u);
    runner->results = {whisperPieceResult({{" Hello", 10}}), whisperPieceResult({{" there", 5}})};
    runner->steps = {"save 1", "save 2"};

    // A style prompt switches the context arguments to "--prompt" P "--max-context" "224".
    auto cpu = standInEngine(GpuPolicy::cpuOnly(), "Hej. Vi starter.");
    const auto result = transcribe(cpu, audio);
    ASSERT_EQ(runner->calls.size(), 1u);
    const auto workspace = runner->workspaces[0].string();
    const auto model = cpu.local().model.directory() / "ggml-random.bin";
    EXPECT_EQ(runner->calls[0],
              (std::vector<std::string>{"--model",
                                        model.string(),
                                        "--language",
                                        "en",
                                        "--threads",
                                        "4",
                                        "--prompt",
                                        "Hej. Vi starter.",
                                        "--max-context",
                                        "224",
                                        "--no-timestamps",
                                        "--dtw",
                                        "tiny",
                                        "--no-flash-attn",
                                        "--no-gpu",
                                        "--output-json-full",
                                        "--no-prints",
                                        "--print-progress",
                                        "--file",
                                        whisperPieceFile(workspace, 1, ".wav"),
                                        "--file",
                                        whisperPieceFile(workspace, 2, ".wav"),
                                        "--output-file",
                                        whisperPieceFile(workspace, 1, "-result"),
                                        "--output-file",
                                        whisperPieceFile(workspace, 2, "-result")}));
    EXPECT_EQ(runner->executables[0], locator->program);
    EXPECT_EQ(locator->asked.back(), "whisper-cli@v1.9.1");
    // The audio is about 32 s long, so half its length is far below the 1800-second floor.
    EXPECT_EQ(runner->limits[0], 1800);
    EXPECT_EQ(result.device, TranscriptionEngineDevice::cpu);
    EXPECT_EQ(result.module, "bundled");
    EXPECT_TRUE(workspacesGone());

    auto gpu = standInEngine(whisperGpuWithMemory());
    const auto onGpu = transcribe(gpu, audio, "auto");
    ASSERT_EQ(runner->calls.size(), 2u);
    const auto& arguments = runner->calls[1];
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--no-gpu"), 0);
    // Skips the model and language pairs at indices 0 to 3. Without a style prompt,
    // "--max-context" "0" takes the prompt's place and nothing follows "--print-progress" before
    // the files.
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 4, arguments.begin() + 15),
              (std::vector<std::string>{"--threads", "4", "--max-context", "0", "--no-timestamps",
                                        "--dtw", "tiny", "--no-flash-attn", "--output-json-full",
                                        "--no-prints", "--print-progress"}));
    // "auto" is passed to whisper-cli unchanged.
    EXPECT_EQ(arguments[3], "auto");
    EXPECT_EQ(onGpu.device, TranscriptionEngineDevice::gpu);
    EXPECT_EQ(onGpu.module, "cuda-test");
    // With "auto" the result carries language runs, two here, the first starting where the first
    // piece starts; with a fixed language the next test sees none.
    ASSERT_EQ(onGpu.languageRuns.size(), 2u);
    EXPECT_EQ(onGpu.languageRuns[0].language(), "en");
    EXPECT_EQ(onGpu.languageRuns[0].startMilliseconds(), cut[0].start / 16);
}

TEST_F(WhisperCppEngineTest, LinesLandInsideTheirPieces) {
    const auto& audio = twoPieceAudio();
    const auto cut = SpeechPieces::cut(audio);
    runner->results = {whisperPieceResult({{" Hello", 10}, {" there.", 40}}),
                       whisperPieceResult({{" my", 5}, {" friend.", 20}})};
    runner->steps = {"save 1", "save 2"};
    auto engine = standInEngine();
    const auto result = transcribe(engine, audio);
    ASSERT_EQ(result.segments.size(), 2u);
    // Each piece's line is offset by its own piece start, so the 29-second gap between the pieces
    // carries over into the result.
    const std::int64_t first = cut[0].start / 16, second = cut[1].start / 16;
    // The leading spaces of the token texts do not appear in the line text.
    EXPECT_EQ(result.segments[0].text(), "Hello there.");
    EXPECT_EQ(result.segments[0].startMilliseconds(), first);
    EXPECT_EQ(result.segments[0].endMilliseconds(), first + 700);
    // Token times of 10 and 40 centiseconds become 100 ms and 400 ms after the first piece's
    // start.
    EXPECT_EQ(result.segments[0].wordStartsMilliseconds(),
              (std::vector<std::int64_t>{first + 100, first + 400}));
    EXPECT_EQ(result.segments[1].text(), "my friend.");
    EXPECT_EQ(result.segments[1].startMilliseconds(), second);
    EXPECT_EQ(result.segments[1].wordStartsMilliseconds(),
              (std::vector<std::int64_t>{second + 50, second + 200}));
    EXPECT_TRUE(result.languageRuns.empty());
}

TEST_F(WhisperCppEngineTest, ProgressCarriesSavedPiecesOnce) {
    const auto audio = whisperTestAudio(
        {{0.5, false}, {1, true}, {29, false}, {1, true}, {29, false}, {1, true}, {0.5, false}});
    // Three pieces, so a report's total is 300: 100 for each piece.
    ASSERT_EQ(SpeechPieces::cut(audio).size(), 3u);
    const std::string half = "whisper_print_progress_callback: progress =  50%";
    runner->results = {whisperPieceResult({{" One", 10}}), whisperPieceResult({{" Two", 10}}),
                       whisperPieceResult({{" Three", 10}})};
    runner->steps = {"whisper_print_progress_callback: progress = 20%",
                     "save 1",
                     half,
                     half,
                     half,
                     "save 2",
                     "save 3",
                     "whisper_print_progress_callback: progress = 10%"};
    auto engine = standInEngine();
    transcribe(engine, audio);
    // Saves alone give no report, since the first report after "save 1" is already at 150. Of the
    // three equal 50% lines, only two give reports: the first carries "One", a later one carries
    // no lines. So a piece's lines are sent once, and completed is the number of pieces done times
    // 100 plus the current percent: 1 × 100 + 50 = 150.
    ASSERT_EQ(reports.size(), 4u);
    // Nothing saved yet: 0 × 100 + 20.
    EXPECT_EQ(reports[0].completed(), 20);
    EXPECT_TRUE(reports[0].finished().empty());
    EXPECT_EQ(reports[1].completed(), 150);
    EXPECT_EQ(reports[1].total(), 300);
    ASSERT_EQ(reports[1].finished().size(), 1u);
    EXPECT_EQ(reports[1].finished()[0].text(), "One");
    EXPECT_EQ(reports[2].completed(), 150);
    EXPECT_TRUE(reports[2].finished().empty());
    // Two more pieces saved: min(3, 2) pieces done plus 10%, with both pieces' lines.
    EXPECT_EQ(reports[3].completed(), 210);
    ASSERT_EQ(reports[3].finished().size(), 2u);
    EXPECT_EQ(reports[3].finished()[1].text(), "Three");
}

TEST_F(WhisperCppEngineTest, ProgressLineTable) {
    const std::string prefix = "whisper_print_progress_callback: progress = ";
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {prefix + "45%", 45},
        {prefix + "  \t45%", 45},
        {prefix + "+7%", 7},
        {prefix + "130%", 100},
        {prefix + "99999999999999999999999%", 100},
        {prefix + "-5%", std::nullopt},
        {prefix + "-0%", 0},
        {prefix + "4x%", std::nullopt},
        {prefix + "%", std::nullopt},
        {prefix + "45", std::nullopt},
        {"progress = 45%", std::nullopt},
    };
    for (const auto& [line, percent] : cases) {
        EXPECT_EQ(WhisperCppEngine::progress(line), percent) << line;
    }
    EXPECT_EQ(WhisperCppEngine::context(std::nullopt),
              (std::vector<std::string>{"--max-context", "0"}));
    EXPECT_EQ(WhisperCppEngine::context("P"),
              (std::vector<std::string>{"--prompt", "P", "--max-context", "224"}));
    // From 288,000,000 bytes giving 4500 s (half of 9000 s), the length is taken at 32,000 bytes
    // per second; 1,920,000 bytes is then 60 s, and half of that is below the 1800 floor.
    EXPECT_EQ(WhisperCppEngine::runLimit(1'920'000), 1800);
    EXPECT_EQ(WhisperCppEngine::runLimit(288'000'000), 4500);
}

TEST_F(WhisperCppEngineTest, RefusalsAndSilence) {
    auto engine = standInEngine();
    // The language refusal comes before any audio check, so valid two-piece audio still fails with
    // "fr".
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] { transcribe(engine, twoPieceAudio(), "fr"); }),
              CompanionBackendError::Case::languageNotTranscribed);
    // Three bytes are not usable audio, so the audio check throws before any workspace or run.
    EXPECT_THROW(transcribe(engine, {1, 2, 3}), PrivateBetaOperationError);

    // 64,000 zero bytes, two seconds of silence, cut into no pieces: the engine returns an empty
    // result with no device and module "none" and never starts the program.
    const auto silent = transcribe(engine, std::vector<std::uint8_t>(64000, 0));
    EXPECT_TRUE(silent.segments.empty());
    EXPECT_EQ(silent.device, std::nullopt);
    EXPECT_EQ(silent.module, "none");
    EXPECT_EQ(silent.provenance, engine.provenance());
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_TRUE(workspacesGone());

    CapturedLog log;
    // An entry that times lines with timestamps instead of word alignment names no alignment
    // heads; the engine logs this once and refuses the call.
    auto timestamps =
        standInEngine(GpuPolicy::cpuOnly(), std::nullopt, ModelCatalog::LineTimes::timestamps());
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] { transcribe(timestamps, twoPieceAudio()); }),
              CompanionBackendError::Case::unknownTranscriptionBackend);
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "inference: local:test/whisper-random names no alignment heads: "
                         "whisper.cpp cannot time its lines"),
              1);
    // Provenance is the entry's backend ID, engineRevision, the model file's name and its sha256;
    // produced answers true for exactly this provenance.
    EXPECT_EQ(engine.provenance(),
              (TranscriptProvenance{"local:test/whisper-random", "v1.9.1", "ggml-random.bin",
                                    InstalledModelPackage::sha256(engine.local().model.directory() /
                                                                  "ggml-random.bin")}));
    EXPECT_TRUE(engine.produced(engine.provenance()));
}

TEST_F(WhisperCppEngineTest, ResultFailuresEndTheCallAndRemoveTheWorkspace) {
    auto engine = standInEngine();
    // The first piece answers "da" to an "en" request and the second piece has no tokens; the call
    // fails with invalidValue and still leaves no workspace behind.
    runner->results = {whisperPieceResult({{" Hello", 10}}, "da"), whisperPieceResult({})};
    runner->steps = {"save 1", "save 2"};
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] { transcribe(engine, twoPieceAudio()); }),
              PrivateBetaOperationError::Case::invalidValue);
    EXPECT_TRUE(workspacesGone());

    // The results from the previous call stay in place; only the script changes, so piece 1's file
    // is never written.
    runner->steps = {"save 2"};
    // The first piece's result was never written: the read error ends the call.
    EXPECT_THROW(transcribe(engine, twoPieceAudio()), SystemError);
    EXPECT_TRUE(workspacesGone());

    // The two calls above were this runner's calls 0 and 1, so only this third call exits with
    // status 3 and the program failure comes through as ProgramFailed.
    runner->statuses = {0, 0, 3};
    EXPECT_THROW(transcribe(engine, twoPieceAudio()), ProgramFailed);
    EXPECT_TRUE(workspacesGone());
}

// The real whisper-cli that scripts/install-engines builds, on the generated model.
class WhisperCppEngineLongTest : public WhisperCppEngineTest {
  protected:
    void SetUp() override {
        const auto whisperCli = testing::builtWhisperCli();
        // Skips rather than fails when the program has not been built, so the fast tests still run
        // on machines without it.
        if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
        const auto built = *whisperCli;
        ASSERT_TRUE(std::filesystem::is_regular_file(built)) << built;
        // Lays the built program out under the programs folder with engineRevision, where a
        // BundledRuntime over that folder finds it.
        testing::layOutTestProgram(programs.path(), "whisper-cli", built,
                                   WhisperCppEngine::engineRevision);
        PosixRuntimeProcessStarter::Settings settings;
        // The engine environment is exact: the runner's device environment adds what the tests
        // need (no backtrace on a crash; OpenMP threads that sleep rather than spin while they
        // wait, which a busy two-core machine needs).
        real = std::make_shared<testing::ArgumentsNotingRunner>(
            std::make_shared<SystemRuntimeProcessRunner>(
                children, std::nullopt, std::make_shared<PosixRuntimeProcessStarter>(settings),
                workspaces.path(),
                RuntimeEnvironment{{"GGML_NO_BACKTRACE", "1"}, {"OMP_WAIT_POLICY", "passive"}}));
    }

    // The real runner and the bundled runtime replace the recording doubles; the model bytes come
    // from the generated test model.
    WhisperCppEngine realEngine(GpuPolicy gpu) {
        return WhisperCppEngine(package(whisperTestModelBytes(7)),
                                std::make_shared<BundledRuntime>(programs.path()), real,
                                std::move(gpu));
    }

    ScratchFolder programs;
    // Depends on scratch from the base fixture, which is constructed before this class's members.
    RuntimeChildren children{scratch / "children.txt"};
    std::shared_ptr<testing::ArgumentsNotingRunner> real;
};

TEST_F(WhisperCppEngineLongTest, TranscribesEveryPieceWithTheRealProgram) {
    const auto& audio = twoPieceAudio();
    const auto cut = SpeechPieces::cut(audio);
    ASSERT_EQ(cut.size(), 2u);
    auto engine = realEngine(GpuPolicy::cpuOnly());
    EXPECT_EQ(engine.availability(), TranscriptionEngineAvailability::installed);
    const auto result = transcribe(engine, audio, "en");
    EXPECT_EQ(result.device, TranscriptionEngineDevice::cpu);
    EXPECT_EQ(result.module, "bundled");
    ASSERT_FALSE(result.segments.empty());
    std::set<std::size_t> piecesWithLines;
    for (const auto& segment : result.segments) {
        // Every line must start and end inside one piece, comparing milliseconds against piece
        // bounds divided by 16.
        const auto inside = std::find_if(cut.begin(), cut.end(), [&](const IndexRange& piece) {
            return segment.startMilliseconds() >= piece.start / 16 &&
                   segment.endMilliseconds() <= piece.end / 16;
        });
        ASSERT_NE(inside, cut.end()) << segment.text();
        piecesWithLines.insert(static_cast<std::size_t>(inside - cut.begin()));
        EXPECT_FALSE(segment.text().empty());
    }
    // Both pieces produced at least one line.
    EXPECT_EQ(piecesWithLines.size(), 2u);
    // Progress came from the program's own standard error, with the first piece's lines.
    ASSERT_FALSE(reports.empty());
    // Two pieces give a total of 200.
    EXPECT_EQ(reports.back().total(), 200);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const EngineProgress& report) {
        return !report.finished().empty();
    }));
    ASSERT_EQ(real->calls.size(), 1u);
    // The CPU-only policy puts exactly one --no-gpu on the command line.
    EXPECT_EQ(std::count(real->calls[0].begin(), real->calls[0].end(), "--no-gpu"), 1);
    EXPECT_TRUE(workspacesGone());

    // Asked in "auto", the English-only model answers "en".
    reports.clear();
    auto gpu = realEngine(whisperGpuWithMemory());
    const auto onGpu = transcribe(gpu, audio, "auto");
    ASSERT_EQ(real->calls.size(), 2u);
    EXPECT_EQ(std::count(real->calls[1].begin(), real->calls[1].end(), "--no-gpu"), 0);
    EXPECT_EQ(onGpu.device, TranscriptionEngineDevice::gpu);
    ASSERT_EQ(onGpu.languageRuns.size(), 2u);
    EXPECT_EQ(onGpu.languageRuns[1].language(), "en");
    EXPECT_FALSE(onGpu.segments.empty());
}

// Copies module files into program folders, whisper-cli executable.
struct WhisperModuleCopyingLayout final : AcceleratorLayout {
    // Only the file named whisper-cli is marked as needing runtime libraries.
    bool needsRuntimeLibraries(const std::string& path) override {
        return std::filesystem::path(path).filename() == WhisperCppEngine::executableName;
    }
    void place(const std::filesystem::path& source, const std::filesystem::path& target,
               bool program) override {
        // Programs are placed owner-executable (0700), other files owner-readable and
        // owner-writable only (0600).
        FileCopy::replace(source, target, program ? 0700 : 0600);
    }
};

struct WhisperCpuOnlyProbe final : HardwareProbe {
    std::vector<ComputeDevice> devices() const override {
        return {ComputeDevice(ComputeBackend::cpu, ComputeDeviceKind::cpu, "CPU", "cpu",
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt)};
    }
};

TEST_F(WhisperCppEngineLongTest, TranscribesThroughAnAssembledCpuModule) {
    // Builds a CPU accelerator module by hand: the laid-out program copied to bin/whisper-cli plus
    // a manifest listing its hash and size, for the whisper engine at engineRevision.
    const auto module = scratch / "modules" / "whisper-cpu";
    std::filesystem::create_directories(module / "bin");
    std::filesystem::copy_file(programs / "whisper-cli", module / "bin/whisper-cli");
    const AcceleratorModule manifest(
        "whisper-cpu", std::string(LocalEngine::whisper),
        std::string(WhisperCppEngine::engineRevision), ComputeBackend::cpu, "linux", "x86_64",
        std::nullopt, std::nullopt,
        {AcceleratorModuleFile(
            "bin/whisper-cli", InstalledModelPackage::sha256(module / "bin/whisper-cli"),
            static_cast<std::int64_t>(std::filesystem::file_size(module / "bin/whisper-cli")))},
        "MIT", std::nullopt);
    std::ofstream(module / "manifest.json") << JsonWriter::plain(manifest.toJson());
    PosixRuntimeProcessStarter::Settings settings;
    settings.qualityOfService = RuntimeQualityOfService::userInitiated;
    // Keeps the standard engine-program environment and adds the same two variables as the direct
    // long test.
    settings.environment = [](const std::optional<std::filesystem::path>& shaderCache) {
        auto environment = RuntimeEngineProgram::environment(shaderCache);
        environment.insert({{"GGML_NO_BACKTRACE", "1"}, {"OMP_WAIT_POLICY", "passive"}});
        return environment;
    };
    const auto probe = std::make_shared<testing::ListedProbe>(std::vector{ComputeDevice(
        ComputeBackend::cpu, ComputeDeviceKind::cpu, "CPU", "cpu", std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)});
    const AcceleratorAssembly assembly(scratch / "modules", scratch / "state", probe, "linux",
                                       "x86_64", std::make_shared<WhisperModuleCopyingLayout>(),
                                       std::make_shared<PosixRuntimeProcessStarter>(settings),
                                       workspaces.path(), "1.0", {});
    // With only a CPU device listed, the assembly must choose the whisper-cpu module for the
    // whisper engine.
    const auto engines = assembly.assemble();
    ASSERT_EQ(engines.at(std::string(LocalEngine::whisper)).choice.module(), "whisper-cpu");
    // The engine gets its locator, runner and GPU policy from the assembled host instead of from
    // the fixture.
    const auto host = LocalEngineHost::assembled(engines, assembly, probe)(LocalEngine::whisper);
    WhisperCppEngine engine(package(whisperTestModelBytes(7)), host.runtime, host.runner, host.gpu);
    EXPECT_EQ(engine.availability(), TranscriptionEngineAvailability::installed);
    const auto result = transcribe(engine, twoPieceAudio(), "en");
    EXPECT_EQ(result.device, TranscriptionEngineDevice::cpu);
    EXPECT_FALSE(result.segments.empty());
    // The assembly placed the module's program under the state folder, which shows the run went
    // through the assembled copy.
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch /
                                                 "state/accelerators/whisper.cpp/bin/whisper-cli"));
}

}  // namespace
}  // namespace kavri
