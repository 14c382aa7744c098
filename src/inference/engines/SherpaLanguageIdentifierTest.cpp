/*
 * Tests the language identifier against a scripted in-process runner instead of the real program.
 * The fixture builds a two-file model package in scratch folders and shares one runner whose
 * answers cycle in order. Each test drives identify on deterministic noise and then checks the
 * recorded command lines, the window file sizes, the log lines and that the workspace folder is
 * left empty. A separate table test covers parse and deviceWord directly.
 */
#include "inference/engines/SherpaLanguageIdentifier.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::CapturedLog;
using testing::ScratchFolder;
using testing::thrownCase;

// Returns a fixed fake path built from the program name and revision, so the runner can check
// exactly which executable identify asked for.
struct IdentifierStandInLocator final : RuntimeLocating {
    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override {
        return "/programs/" + named + "@" + revision;
    }
};

// Plays the identification program in process: each run answers the next (status, output).
struct IdentifierScriptedRunner final : RuntimeProcessRunning {
    // Parent folder that the runner's workspaces are created under; the fixture points it at a
    // scratch folder so tests can check it is empty afterwards.
    std::filesystem::path root;
    // Scripted (status, standard output) pairs, handed out in order and reused cyclically once
    // exhausted.
    std::vector<std::pair<std::int32_t, std::string>> answers;
    // Argument lists of every run so far; its size also selects the next answer.
    std::vector<std::vector<std::string>> calls;
    // Size of the window file at run time, read before the workspace is removed.
    std::vector<std::uintmax_t> windowSizes;
    // Optional hook called inside each run, used to cancel the job mid-run.
    std::function<void()> duringRun;

    // Checks that the limit is 1800 and the executable is the located one. It records the
    // arguments and the size of the window file named by the last argument, then answers. The
    // output-line callbacks are never called, so provider lines are never seen.
    RuntimeProcessOutcome run(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path&,
                              const std::shared_ptr<TranscriptionCancellation>&, double limit,
                              const LineAction&, const LineAction&) override {
        EXPECT_EQ(limit, 1800);
        EXPECT_EQ(executable, "/programs/sherpa-onnx-offline-language-identification@v1.13.8");
        calls.push_back(arguments);
        windowSizes.push_back(std::filesystem::file_size(arguments.back()));
        if (duringRun) duringRun();
        // Run n (1-based) takes answer (n - 1) mod count; with answers {fail, ok}, runs 1, 2, 3
        // get fail, ok, fail.
        const auto& [status, output] = answers.at((calls.size() - 1) % answers.size());
        // No run ever reports a crash, so ProgramFailed built from these answers always carries
        // crashed false.
        return {status, output, false};
    }
    std::filesystem::path workspaceRoot() const override { return root; }
};

// Produces seconds × 16000 pseudo-random 16-bit samples, each as a low byte then a high byte. The
// samples come from a linear congruential sequence seeded at 99, so every call with the same
// length gives the same bytes. Four seconds give 64,000 samples, which is 128,000 bytes.
std::vector<std::uint8_t> identifierSpeech(double seconds) {
    std::vector<std::uint8_t> pcm;
    std::uint32_t random = 99;
    for (int index = 0; index < static_cast<int>(seconds * 16000); ++index) {
        random = random * 1664525 + 1013904223;
        const auto sample = static_cast<std::int16_t>((random >> 16) / 4);
        pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(sample >> 8));
    }
    return pcm;
}

class SherpaLanguageIdentifierTest : public ::testing::Test {
  protected:
    // Writes each model file with its own name as content and hashes it. It copies the files into
    // the installed package directory and writes its manifest, so verifiedFile accepts them.
    // Passing gpuProvider false makes the entry declare no GPU provider.
    SherpaLanguageIdentifier identifier(GpuPolicy gpu = GpuPolicy::cpuOnly(),
                                        bool gpuProvider = true) {
        ModelCatalog::Entry entry;
        entry.backendID = "local:test/language-id";
        entry.runsOnGpuProvider = gpuProvider;
        for (const auto& [name, role] : std::vector<std::pair<std::string, ModelCatalog::FileRole>>{
                 {"encoder.onnx", ModelCatalog::FileRole::encoder},
                 {"decoder.onnx", ModelCatalog::FileRole::decoder}}) {
            std::ofstream(scratch / name) << name;
            entry.files.push_back({name, InstalledModelPackage::sha256(scratch / name),
                                   static_cast<std::int64_t>(name.size()), role});
        }
        InstalledModelPackage installed(models.path(), entry);
        std::filesystem::create_directories(installed.directory());
        for (const auto& file : entry.files) {
            std::filesystem::copy_file(scratch / file.name, installed.directory() / file.name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        installed.writeManifest({});
        return SherpaLanguageIdentifier(installed, std::make_shared<IdentifierStandInLocator>(),
                                        runner, std::move(gpu));
    }

    ScratchFolder scratch;
    ScratchFolder models;
    ScratchFolder workspaces;
    // The runner is built with its root in the workspaces scratch folder, so the tests can check
    // that identify removed its workspace.
    std::shared_ptr<IdentifierScriptedRunner> runner = [this] {
        auto made = std::make_shared<IdentifierScriptedRunner>();
        made->root = workspaces.path();
        return made;
    }();
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
};

// A policy offering one CUDA provider that has a languageIdentification entry, so runs first try
// "--provider=cuda" before any CPU retry.
GpuPolicy identifierGpu() {
    return GpuPolicy(
        [] { return std::optional<std::uint64_t>(64'000'000'000ULL); }, {}, {},
        SherpaExecutionProvider("cuda", {{SherpaWorkload::languageIdentification, {1, 1}}}),
        std::nullopt, "cuda-module");
}

// Keeps only the identifier's own lines from the captured log, dropping other inference lines.
std::vector<std::string> identifierLogLines(const CapturedLog& log) {
    std::vector<std::string> kept;
    for (const auto& line : log.lines()) {
        if (line.starts_with("inference: language ")) kept.push_back(line);
    }
    return kept;
}

// Each case lists program output with the code it must give, or nullopt when parse must throw
// invalidValue. The cases cover trimming, several newline forms, case, length, more than one line
// and non-letter bytes.
TEST(SherpaLanguageIdentifierParseTest, ParseTable) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"en\n", "en"},
        {"  dan \t\n\n", "dan"},
        {"\r\nde\r\n", "de"},
        {"\xE2\x80\xA8"
         "fr\xC2\x85",
         "fr"},
        {"\xE3\x80\x80"
         "sv\xE3\x80\x80",
         "sv"},
        {"EN\n", std::nullopt},
        {"e\n", std::nullopt},
        {"engl\n", std::nullopt},
        {"en\nde\n", std::nullopt},
        {"en\xE2\x80\xA8"
         "de",
         std::nullopt},
        {"", std::nullopt},
        {" \n\t\n", std::nullopt},
        {"e1\n", std::nullopt},
        {"e\xC3\xA9\n", std::nullopt},
        {"en\xFF\n", std::nullopt},
    };
    for (const auto& [output, code] : cases) {
        if (code) {
            EXPECT_EQ(SherpaLanguageIdentifier::parse(output), *code) << output;
        } else {
            EXPECT_EQ(thrownCase<PrivateBetaOperationError>(
                          [&] { SherpaLanguageIdentifier::parse(output); }),
                      PrivateBetaOperationError::Case::invalidValue)
                << output;
        }
    }
    // Only "gpu" alone gives "gpu"; every case without the GPU, including no run at all, gives
    // "cpu".
    EXPECT_EQ(SherpaLanguageIdentifier::deviceWord(true, false), "gpu");
    EXPECT_EQ(SherpaLanguageIdentifier::deviceWord(true, true), "gpu+cpu");
    EXPECT_EQ(SherpaLanguageIdentifier::deviceWord(false, true), "cpu");
    EXPECT_EQ(SherpaLanguageIdentifier::deviceWord(false, false), "cpu");
}

TEST_F(SherpaLanguageIdentifierTest, CommandLineVoteAndLogs) {
    auto language = identifier();
    runner->answers = {{0, "da\n"}};
    CapturedLog log;
    const auto audio = identifierSpeech(4);
    // Four seconds are heard as one range. The one "da" answer is in the declared list, so it wins
    // the vote.
    EXPECT_EQ(language.identify(audio, {"da", "en"}, token), "da");
    ASSERT_EQ(runner->calls.size(), 1u);
    const auto& model = language.local().model.directory();
    const auto& arguments = runner->calls[0];
    ASSERT_EQ(arguments.size(), 5u);
    // With the default CPU-only policy the provider is "cpu". The model paths are the installed
    // package's copies, not the scratch originals.
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.end() - 1),
              (std::vector<std::string>{"--whisper-encoder=" + (model / "encoder.onnx").string(),
                                        "--whisper-decoder=" + (model / "decoder.onnx").string(),
                                        "--num-threads=4", "--provider=cpu"}));
    EXPECT_TRUE(arguments[4].ends_with("/window.wav"));
    // pcm16Wav adds 44 bytes to the PCM, so the 128,000-byte recording gives a 128,044-byte window
    // file.
    EXPECT_EQ(runner->windowSizes[0], audio.size() + 44);
    EXPECT_EQ(identifierLogLines(log),
              (std::vector<std::string>{
                  "inference: language identified from 1 windows on cpu",
                  "inference: language identification: windows heard da, the vote is da"}));
    EXPECT_EQ(language.identity(), language.local().model.entry().identityFile().sha256);
    // No workspace is left behind after a successful identification.
    EXPECT_TRUE(std::filesystem::is_empty(workspaces.path()));
}

TEST_F(SherpaLanguageIdentifierTest, DeviceWordsAfterProviderFailures) {
    // Every provider run fails and its CPU run answers: the device word is "cpu".
    auto language = identifier(identifierGpu());
    // The first run (on CUDA) gets status 1, and the CPU retry gets "en". So the only range
    // answered came from the CPU, and the word is "cpu".
    runner->answers = {{1, ""}, {0, "en\n"}};
    {
        CapturedLog log;
        EXPECT_EQ(language.identify(identifierSpeech(4), {"en"}, token), "en");
        EXPECT_EQ(identifierLogLines(log).at(0),
                  "inference: language identified from 1 windows on cpu");
    }
    // A long recording heard in three ranges: two on the GPU, one after a failure on the CPU.
    runner->calls.clear();
    // Tracing the cycling answers over three ranges: run 1 is on the GPU and gives en; run 2 is on
    // the GPU and fails with status 1; run 3 is the CPU retry and gives en; run 4 is on the GPU
    // for the third range and gives en. That makes four calls and a mixed device.
    runner->answers = {{0, "en\n"}, {1, ""}, {0, "en\n"}};
    CapturedLog log;
    EXPECT_EQ(language.identify(identifierSpeech(100), {"en", "de"}, token), "en");
    EXPECT_EQ(runner->calls.size(), 4u);
    const auto lines = identifierLogLines(log);
    EXPECT_EQ(lines.at(0), "inference: language identified from 3 windows on gpu+cpu");
    EXPECT_EQ(lines.at(1),
              "inference: language identification: windows heard en en en, the vote is en");
}

TEST_F(SherpaLanguageIdentifierTest, RefusalsCancelAndNoVote) {
    auto language = identifier();
    runner->answers = {{0, "en\n"}};
    // Empty audio and a 3-byte buffer are both refused before any run.
    EXPECT_THROW(language.identify(std::vector<std::uint8_t>{}, {"en"}, token),
                 PrivateBetaOperationError);
    EXPECT_THROW(language.identify(std::vector<std::uint8_t>(3, 0), {"en"}, token),
                 PrivateBetaOperationError);
    EXPECT_TRUE(runner->calls.empty());

    // Cancelled while the first of three ranges is heard: the next range is refused.
    runner->duringRun = [this] { token->cancel(); };
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] {
                  language.identify(identifierSpeech(100), {"en", "de"}, token);
              }),
              PrivateBetaOperationError::Case::invalidValue);
    EXPECT_EQ(runner->calls.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(workspaces.path()));

    runner->duringRun = nullptr;
    // A fresh token is needed because the old one stays cancelled.
    token = std::make_shared<TranscriptionCancellation>();
    runner->answers = {{0, "fr\n"}};
    CapturedLog log;
    // "fr" is heard but was not declared, so the vote yields no language and identify returns
    // nullopt.
    EXPECT_EQ(language.identify(identifierSpeech(4), {"en"}, token), std::nullopt);
    EXPECT_EQ(identifierLogLines(log).back(),
              "inference: language identification: windows heard fr, the vote is none");

    // A non-zero status from the only provider (CPU) must surface as ProgramFailed with the
    // program label, not as invalidValue.
    runner->answers = {{2, ""}};
    try {
        language.identify(identifierSpeech(4), {"en"}, token);
        ADD_FAILURE() << "status 2 passed";
    } catch (const ProgramFailed& error) {
        EXPECT_EQ(error, ProgramFailed("language identification", 2, false));
    }
    // A model that declares no GPU provider makes forModel put the policy on the CPU, with a
    // reason naming the backend.
    auto cpuModel = identifier(identifierGpu(), false);
    EXPECT_EQ(cpuModel.local().gpu.cpuReason(),
              "local:test/language-id: its model declares no GPU provider");
}

}  // namespace
}  // namespace kavri
