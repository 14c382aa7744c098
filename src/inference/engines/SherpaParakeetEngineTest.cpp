#include "inference/engines/SherpaParakeetEngine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;
using testing::thrownCase;

struct ParakeetStandInLocator final : RuntimeLocating {
    mutable std::vector<std::string> asked;
    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override {
        asked.push_back(named + "@" + revision);
        return ownProgramFolder() / "kavri-test-engine";
    }
};

// The result's "text" field is a fixed "x"; the segment test below expects the word itself
// ("Hello" from "▁Hello"), so the lines come from the tokens. std::to_string(1.5) writes
// "1.500000", which is still a JSON number.
std::string parakeetResultLine(const std::string& word, double start) {
    return R"({"text":"x","tokens":["▁)" + word + R"("],"timestamps":[)" + std::to_string(start) +
           R"(],"durations":[0.25]})";
}

// Plays kavri-parakeet and its siblings through the stand-in program: each run follows the
// scenario file the runner's environment names.
class ParakeetEngineLongTest : public ::testing::Test {
  protected:
    // Each file holds exactly its own name, so its recorded size is name.size(). Pass false for
    // gpuProvider to get a package that declares no GPU provider.
    InstalledModelPackage package(bool gpuProvider = true) {
        ModelCatalog::Entry entry;
        entry.backendID = "local:test/parakeet";
        entry.modelIdentity = "parakeet-test";
        entry.runsOnGpuProvider = gpuProvider;
        std::filesystem::create_directories(scratch / "staged");
        for (const auto& [name, role] : std::vector<std::pair<std::string, ModelCatalog::FileRole>>{
                 {"tokens.txt", ModelCatalog::FileRole::tokens},
                 {"encoder.onnx", ModelCatalog::FileRole::encoder},
                 {"decoder.onnx", ModelCatalog::FileRole::decoder},
                 {"joiner.onnx", ModelCatalog::FileRole::joiner}}) {
            // The staged files are written only once per scratch folder, so a later package in the
            // same test hashes the same bytes.
            if (!std::filesystem::exists(scratch / "staged" / name)) {
                std::ofstream(scratch / "staged" / name) << name;
            }
            entry.files.push_back({name, InstalledModelPackage::sha256(scratch / "staged" / name),
                                   static_cast<std::int64_t>(name.size()), role});
        }
        InstalledModelPackage installed(models.path(), entry);
        std::filesystem::create_directories(installed.directory());
        for (const auto& file : entry.files) {
            // Several engines in one test install the same entry; overwrite_existing keeps
            // copy_file from throwing when the file is already there.
            std::filesystem::copy_file(scratch / "staged" / file.name,
                                       installed.directory() / file.name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        installed.writeManifest({});
        return installed;
    }

    // Each call writes a new numbered scenario file, so an engine made earlier still runs its own
    // script. Workspaces are made under the workspaces folder, which the tests later check is
    // empty.
    std::shared_ptr<RuntimeProcessRunning> runner(const std::string& steps) {
        const auto file = scratch / ("scenario-" + std::to_string(++scenarios));
        std::ofstream(file) << steps;
        PosixRuntimeProcessStarter::Settings settings;
        return std::make_shared<SystemRuntimeProcessRunner>(
            children, std::nullopt, std::make_shared<PosixRuntimeProcessStarter>(settings),
            workspaces.path(), RuntimeEnvironment{{"KAVRI_TEST_ENGINE_SCENARIO", file.string()}});
    }

    SherpaParakeetEngine engine(const std::string& steps, GpuPolicy gpu = GpuPolicy::cpuOnly(),
                                bool gpuProvider = true) {
        return SherpaParakeetEngine(package(gpuProvider), locator, runner(steps), std::move(gpu));
    }

    // The audio is all zero bytes of the given size, in "en", with the shared cancellation token;
    // every progress report is appended to reports.
    TranscriptionEngineResult transcribe(TranscriptionEngine& engine, std::size_t audioBytes) {
        const std::vector<std::uint8_t> audio(audioBytes, 0);
        return engine.transcribe(audio, "en", token, [this](const EngineProgress& report) {
            reports.push_back(report);
        });
    }

    std::vector<std::string> reportLines(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("arg ")) lines.push_back(line.substr(4));
        }
        return lines;
    }

    ScratchFolder scratch;
    ScratchFolder models;
    ScratchFolder workspaces;
    RuntimeChildren children{scratch / "children.txt"};
    std::shared_ptr<ParakeetStandInLocator> locator = std::make_shared<ParakeetStandInLocator>();
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    std::vector<EngineProgress> reports;
    // Numbers the scenario files so that each runner() call gets a new file.
    int scenarios = 0;
};

// The failure hook counts into failures, so a test can see how many GPU attempts failed; the
// policy's provider is "cuda" for transcription and its module is "cuda-module".
GpuPolicy parakeetGpuPolicy(std::shared_ptr<int> failures = std::make_shared<int>(0)) {
    return GpuPolicy([] { return std::optional<std::uint64_t>(64'000'000'000ULL); }, {},
                     [failures] { ++*failures; },
                     SherpaExecutionProvider("cuda", {{SherpaWorkload::transcription, {1, 1}}}),
                     std::nullopt, "cuda-module");
}

// One window is 960,000 samples of 2 bytes, or 1,920,000 bytes. A tail shorter than 80 samples
// (160 bytes) is dropped: 1,920,158 bytes leave 79 samples and stay at 1 window, while 1,920,160
// leave 80 and make 2. Two bytes are one sample, so 0 windows. The limit is bytes / 64,000 with a
// floor of 1,800: 19,200,000 gives 300 and so 1,800; 460,800,000 gives 7,200.
TEST(SherpaParakeetWindowsTest, WindowTable) {
    struct Case {
        std::int64_t bytes;
        std::int64_t windows;
        double limit;
    };
    const Case cases[] = {
        {2, 0, 1800},
        {160, 1, 1800},
        {1'920'000, 1, 1800},
        {1'920'158, 1, 1800},
        {1'920'160, 2, 1800},
        {19'200'000, 10, 1800},
        {460'800'000, 240, 7200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SherpaParakeetEngine::windowCount(c.bytes), c.windows) << c.bytes;
        EXPECT_EQ(SherpaParakeetEngine::runLimit(static_cast<std::size_t>(c.bytes)), c.limit)
            << c.bytes;
    }
    EXPECT_EQ(SherpaParakeetEngine::windowName(240), "window-0240.wav");

    ScratchFolder folder;
    // Two full windows plus 160 bytes make three files; each file is a 44-byte header followed by
    // its slice of the audio.
    const std::vector<std::uint8_t> audio(2 * 1'920'000 + 160, 7);
    EXPECT_EQ(SherpaParakeetEngine::writeWindows(audio, folder.path()), 3);
    std::ifstream list(folder / "windows.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(list), {}),
              "window-0001.wav\nwindow-0002.wav\nwindow-0003.wav\n");
    EXPECT_EQ(std::filesystem::file_size(folder / "window-0001.wav"), 44u + 1'920'000u);
    EXPECT_EQ(std::filesystem::file_size(folder / "window-0003.wav"), 44u + 160u);
}

TEST(SherpaParakeetWindowsTest, LineReaders) {
    // Surrounding and repeated spaces and a leading "+" are accepted, and "-1" reads as -1,
    // leaving the range check to the feed. A trailing word, a capital letter, a tab separator or a
    // missing "done" give no window.
    const std::pair<std::string, std::optional<std::int64_t>> done[] = {
        {"window 3 done", 3},
        {"  window   12  done ", 12},
        {"window +2 done", 2},
        {"window -1 done", -1},
        {"window 3 done now", std::nullopt},
        {"window x done", std::nullopt},
        {"window 3", std::nullopt},
        {"Window 3 done", std::nullopt},
        {"window\t3 done", std::nullopt},
    };
    for (const auto& [line, window] : done) {
        EXPECT_EQ(SherpaParakeetEngine::windowDone(line), window) << line;
    }
    // Keys other than the three are ignored, and the list lengths are not compared: two tokens
    // with one duration still parse.
    EXPECT_EQ(SherpaParakeetEngine::parse(
                  R"({"tokens":["▁a","b"],"timestamps":[0,1.5],"durations":[0.5],"x":1})"),
              (SherpaParakeetEngine::ParsedLine{{"▁a", "b"}, {0, 1.5}, {0.5}}));
    // The cases are a missing durations key, a non-string token, a string timestamp and a
    // top-level array; each one is resultFields, not a JSON error.
    for (const std::string line :
         {R"({"tokens":["a"],"timestamps":[0]})",
          R"({"tokens":[1],"timestamps":[0],"durations":[0]})",
          R"({"tokens":["a"],"timestamps":["0"],"durations":[0]})", R"([1])"}) {
        EXPECT_EQ(thrownCase<ParakeetOutputUnreadable>([&] { SherpaParakeetEngine::parse(line); }),
                  ParakeetOutputUnreadable::Case::resultFields)
            << line;
    }
    EXPECT_THROW(SherpaParakeetEngine::parse("{not json"), JsonDecodingError);

    // Only lines beginning with "{" count as results; "noise" and the empty line are skipped, so
    // three are found for four windows.
    try {
        SherpaParakeetEngine::resultLines("{}\nnoise\n{}\n\n{}\n", 4);
        ADD_FAILURE() << "three lines for four windows";
    } catch (const ParakeetOutputUnreadable& error) {
        EXPECT_EQ(error, ParakeetOutputUnreadable::resultCount(4, 3));
        EXPECT_STREQ(error.what(), "kavri-parakeet printed 3 result lines for 4 windows");
    }
    // Window index 1 is the second window, which starts at 60,000 ms, so a token at 1.5 s starts
    // at 61,500 ms; the leading "▁" is dropped from the text.
    const auto window2 = SherpaParakeetEngine::segments(parakeetResultLine("Hello", 1.5), 1);
    ASSERT_EQ(window2.size(), 1u);
    EXPECT_EQ(window2[0].startMilliseconds(), 61'500);
    EXPECT_EQ(window2[0].text(), "Hello");
}

// Trace: "window 3 done" raises done to 3 but reports nothing, because no results have come yet.
// "window 2 done" is not past 3 and "window 7 done" is past the count, so both are ignored. Each
// of the three results then reports up to min(results, 3): windows 1, 2 and 3. A fourth result is
// ignored at the window count. After restart, counted stays at 3, so end reports nothing more.
TEST(SherpaParakeetWindowsTest, FeedReportsEachWindowOnceInOrder) {
    std::vector<EngineProgress> heard;
    SherpaParakeetEngine::WindowFeed feed(3, [&](const EngineProgress& p) { heard.push_back(p); });
    feed.errorLine("window 3 done");
    EXPECT_TRUE(heard.empty());
    feed.errorLine("window 2 done");
    feed.errorLine("window 7 done");
    EXPECT_EQ(feed.done(), 3);
    for (const auto word : {"One", "Two", "Three"}) feed.outputLine(parakeetResultLine(word, 0.5));
    ASSERT_EQ(heard.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(heard[index].completed(), static_cast<std::int64_t>(index) + 1);
        ASSERT_EQ(heard[index].finished().size(), 1u);
    }
    EXPECT_EQ(heard[2].finished()[0].text(), "Three");
    feed.outputLine(parakeetResultLine("Four", 0.5));
    EXPECT_EQ(feed.results(), 3);
    feed.restart();
    EXPECT_EQ(feed.counted(), 3);
    feed.end({{}, {}, {}});
    EXPECT_EQ(heard.size(), 3u);
}

// The 1,920,160 bytes make two windows. A window is reported only when both its result and its
// done line have been seen, so "Hello" arrives with window 1. Beside those, only a first report
// with zero completed is made. "World" at 0.001 s in window 2 starts at 60,001 ms. The CPU-only
// policy gives --provider=cpu, the cpu device and the "bundled" module.
TEST_F(ParakeetEngineLongTest, StandInRunCommandLineProgressAndLines) {
    const auto args = scratch / "args.txt";
    auto parakeet = engine("report " + args.string() + "\nprint noise\nprint " +
                           parakeetResultLine("Hello", 0.5) + "\nerror window 1 done\nprint " +
                           parakeetResultLine("World", 0.001) + "\nerror window 2 done\n");
    const auto result = transcribe(parakeet, 1'920'160);
    const auto& model = parakeet.local().model.directory();
    EXPECT_EQ(
        reportLines(args),
        (std::vector<std::string>{(ownProgramFolder() / "kavri-test-engine").string(),
                                  "--tokens=" + (model / "tokens.txt").string(),
                                  "--encoder=" + (model / "encoder.onnx").string(),
                                  "--decoder=" + (model / "decoder.onnx").string(),
                                  "--joiner=" + (model / "joiner.onnx").string(), "--provider=cpu",
                                  "--num-threads=4", "--windows=windows.txt"}));
    EXPECT_EQ(locator->asked, std::vector<std::string>{"kavri-parakeet@v1.13.8"});
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].completed(), 0);
    EXPECT_EQ(reports[1].completed(), 1);
    EXPECT_EQ(reports[1].finished().at(0).text(), "Hello");
    EXPECT_EQ(reports[2].completed(), 2);
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[1].startMilliseconds(), 60'001);
    EXPECT_EQ(result.device, TranscriptionEngineDevice::cpu);
    EXPECT_EQ(result.module, "bundled");
    EXPECT_EQ(result.provenance.engineRevision, "sherpa-onnx-v1.13.8");
    EXPECT_EQ(result.provenance.modelIdentity, "parakeet-test");
    EXPECT_TRUE(std::filesystem::is_empty(workspaces.path()));
}

// Plays each attempt's output lines in process: "out " and "err " prefixes name the stream.
struct ParakeetScriptedRunner final : RuntimeProcessRunning {
    std::filesystem::path root;
    std::vector<std::pair<std::vector<std::string>, std::int32_t>> attempts;
    std::vector<std::vector<std::string>> calls;

    RuntimeProcessOutcome run(const std::filesystem::path&,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path&,
                              const std::shared_ptr<TranscriptionCancellation>&, double,
                              const LineAction& errorLine, const LineAction& outputLine) override {
        // at() throws once a test runs more attempts than it scripted. An "out " line is both
        // added to standard output and passed to outputLine; any other line goes to errorLine,
        // with its first four characters cut.
        const auto& [lines, status] = attempts.at(calls.size());
        calls.push_back(arguments);
        RuntimeProcessOutcome outcome{status, "", false};
        for (const auto& line : lines) {
            if (line.starts_with("out ")) {
                outcome.standardOutput += line.substr(4) + "\n";
                outputLine(line.substr(4));
            } else {
                errorLine(line.substr(4));
            }
        }
        return outcome;
    }
    std::filesystem::path workspaceRoot() const override { return root; }
};

// The first attempt runs on cuda, reports window 1 and then exits with status 1. That failure is
// counted once and the run repeats on the CPU. The second attempt repeats window 1, which is not
// reported again, so the reports are the first one, window 1 and then window 2 with "Two". The
// segments come from the CPU run's output. The fifth argument is the provider.
TEST_F(ParakeetEngineLongTest, CpuRerunReportsNoWindowTwice) {
    auto failures = std::make_shared<int>(0);
    auto scripted = std::make_shared<ParakeetScriptedRunner>();
    scripted->root = workspaces.path();
    const auto one = "out " + parakeetResultLine("One", 0.5);
    scripted->attempts = {
        {{one, "err window 1 done"}, 1},
        {{one, "err window 1 done", "out " + parakeetResultLine("Two", 0.5), "err window 2 done"},
         0}};
    SherpaParakeetEngine parakeet(package(), locator, scripted, parakeetGpuPolicy(failures));
    const auto result = transcribe(parakeet, 1'920'160);
    ASSERT_EQ(scripted->calls.size(), 2u);
    EXPECT_EQ(scripted->calls[0][4], "--provider=cuda");
    EXPECT_EQ(scripted->calls[1][4], "--provider=cpu");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].completed(), 1);
    EXPECT_EQ(reports[2].completed(), 2);
    EXPECT_EQ(reports[2].finished().at(0).text(), "Two");
    EXPECT_EQ(result.device, TranscriptionEngineDevice::cpu);
    EXPECT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(*failures, 1);
    EXPECT_TRUE(std::filesystem::is_empty(workspaces.path()));
}

// 32,000 bytes make one window. "{not json" counts as a result line but stores no lines, so window
// 1 is reported empty; the JSON error comes afterwards, from the final reading of the output.
TEST_F(ParakeetEngineLongTest, FaultyOutputAndRefusals) {
    // A result line that is not JSON: its window is reported without lines, then the call fails.
    auto broken = engine("print {not json\nerror window 1 done\n");
    EXPECT_THROW(transcribe(broken, 32'000), JsonDecodingError);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[1].finished().empty());

    // Two windows but only one result line give resultCount.
    auto missing = engine("print " + parakeetResultLine("One", 0.5) + "\n");
    EXPECT_EQ(thrownCase<ParakeetOutputUnreadable>([&] { transcribe(missing, 1'920'160); }),
              ParakeetOutputUnreadable::Case::resultCount);

    auto failing = engine("exit 3\n");
    try {
        transcribe(failing, 32'000);
        ADD_FAILURE() << "status 3 passed";
    } catch (const ProgramFailed& error) {
        EXPECT_EQ(error, ProgramFailed("kavri-parakeet", 3, false));
    }
    // Three bytes fail the audio check with invalidValue, and the scenario of "failing" is not
    // reached.
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] { transcribe(failing, 3); }),
              PrivateBetaOperationError::Case::invalidValue);
    EXPECT_TRUE(std::filesystem::is_empty(workspaces.path()));

    // Two bytes make no window: nothing runs and nothing is reported.
    reports.clear();
    const auto args = scratch / "never.txt";
    auto tiny = engine("report " + args.string() + "\n");
    const auto none = transcribe(tiny, 2);
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(none.device, TranscriptionEngineDevice::cpu);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(std::filesystem::exists(args));
    EXPECT_TRUE(std::filesystem::is_empty(workspaces.path()));

    // With a model that declares no GPU provider, the CPU reason names the backend, even under a
    // GPU policy.
    auto cpuModel = engine("", parakeetGpuPolicy(), false);
    EXPECT_EQ(cpuModel.local().gpu.cpuReason(),
              "local:test/parakeet: its model declares no GPU provider");
}

}  // namespace
}  // namespace kavri
