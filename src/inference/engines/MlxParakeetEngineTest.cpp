/*
 * Tests the GPU/CPU pairing of transcription engines and the MLX Parakeet engine's command line.
 * The fixture pairs a fake GPU engine that can be made to throw with a fake CPU twin. They run
 * under a GpuPolicy whose free-memory reading is fixed per test and whose record callback counts
 * into recorded. The pairing tests check which side answers for a given memory reading, which GPU
 * errors send the run to the twin and which pass straight out, and that a GPU failure is recorded
 * only when the twin then answers. The last test stages a model package and runs the engine
 * through a recording runner, checking the arguments, the parsed segment, the progress reports and
 * that the workspace root is left empty.
 */
#include "inference/engines/MlxParakeetEngine.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

using testing::CapturedLog;
using testing::FakeTranscriptionEngine;
using testing::ScratchFolder;

// A GPU engine whose run throws the error a test sets, or answers its result.
class MlxFailingGpuEngine final : public FakeTranscriptionEngine {
  public:
    // The backend ID given here matches the one mlxResultNamed puts in the GPU fake's result, so
    // provenance checks can tell the two sides apart.
    MlxFailingGpuEngine() : FakeTranscriptionEngine("local:test/parakeet-mlx") {}
    TranscriptionEngineResult transcribe(std::span<const std::uint8_t> audio,
                                         std::string_view language,
                                         const std::shared_ptr<TranscriptionCancellation>& token,
                                         const EngineProgressCallback& progress) override {
        // runs is bumped here only for failing calls; a passing call goes to the fake base, and
        // ChoosesTheSide expects runs to reach 1 after one passing call, so the base counts those
        // itself.
        if (failure) {
            ++runs;
            std::rethrow_exception(failure);
        }
        return FakeTranscriptionEngine::transcribe(audio, language, token, progress);
    }
    std::exception_ptr failure;
};

// Stands in for the process runner: it records each argument list, feeds output to the output-line
// action once, sends one error line, and reports exit status 0 with the output plus a newline as
// standard output.
struct MlxRecordingRunner final : RuntimeProcessRunning {
    std::filesystem::path root;
    std::vector<std::vector<std::string>> calls;
    std::string output;
    RuntimeProcessOutcome run(const std::filesystem::path&,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path&,
                              const std::shared_ptr<TranscriptionCancellation>&, double,
                              const LineAction& errorLine, const LineAction& outputLine) override {
        calls.push_back(arguments);
        outputLine(output);
        errorLine("window 1 done");
        return {0, output + "\n", false};
    }
    // The workspace root the engine is given; the last test checks it is empty afterward, so any
    // workspace the run made under it is gone.
    std::filesystem::path workspaceRoot() const override { return root; }
};

// Maps a program name and revision to a made-up path of the form /programs/name@revision, so no
// real program has to exist.
struct MlxStandInLocator final : RuntimeLocating {
    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override {
        return "/programs/" + named + "@" + revision;
    }
};

// The device is cpu even for the GPU fake's result, so tests tell the sides apart by backendID,
// not by device.
TranscriptionEngineResult mlxResultNamed(const std::string& backendID) {
    return {{},
            {backendID, "rev-1", "identity", testing::fakeDigest},
            TranscriptionEngineDevice::cpu,
            "bundled",
            {}};
}

class GpuVariantTranscriptionEngineTest : public ::testing::Test {
  protected:
    // The policy's memory reading always returns the given value and its record callback bumps
    // recorded; MlxParakeetEngine::requiredBytes decides how much the GPU side needs.
    GpuVariantTranscriptionEngine pair(std::optional<std::uint64_t> memory) {
        return GpuVariantTranscriptionEngine(
            gpuEngine, cpuEngine,
            GpuPolicy([memory] { return memory; }, {}, [this] { ++recorded; }, std::nullopt,
                      std::nullopt, "cuda-module"),
            MlxParakeetEngine::requiredBytes);
    }
    TranscriptionEngineResult transcribe(GpuVariantTranscriptionEngine& engine) {
        // 3,200 bytes of zeros; the contents don't matter because both sides are fakes.
        const std::vector<std::uint8_t> audio(3200, 0);
        return engine.transcribe(audio, "en", token, {});
    }

    // Immediately invoked lambdas give each fixture instance fresh engines that already hold a
    // result.
    std::shared_ptr<MlxFailingGpuEngine> gpuEngine = [] {
        auto made = std::make_shared<MlxFailingGpuEngine>();
        made->result = mlxResultNamed("local:test/parakeet-mlx");
        return made;
    }();
    std::shared_ptr<FakeTranscriptionEngine> cpuEngine = [] {
        auto made = std::make_shared<FakeTranscriptionEngine>("local:test/parakeet");
        made->result = mlxResultNamed("local:test/parakeet");
        return made;
    }();
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    // Counts calls to the policy's record callback.
    int recorded = 0;
};

TEST_F(GpuVariantTranscriptionEngineTest, ChoosesTheSide) {
    // 1,000 bytes is too little for the GPU side, so the CPU twin answers and the GPU fake is
    // never called.
    auto refused = pair(std::uint64_t{1'000});
    EXPECT_EQ(transcribe(refused).provenance.backendID, "local:test/parakeet");
    EXPECT_EQ(gpuEngine->runs, 0);

    // 8,000,000,000 bytes admits the GPU side, which answers with its own backend ID.
    auto roomy = pair(std::uint64_t{8'000'000'000ULL});
    EXPECT_EQ(transcribe(roomy).provenance.backendID, "local:test/parakeet-mlx");
    EXPECT_EQ(gpuEngine->runs, 1);

    // Once the GPU engine reports notInstalled, the run goes to the CPU with one info line, and
    // that is not counted as a recorded failure.
    gpuEngine->state = TranscriptionEngineAvailability::notInstalled;
    CapturedLog log;
    EXPECT_EQ(transcribe(roomy).provenance.backendID, "local:test/parakeet");
    EXPECT_EQ(log.count("inference: local:test/parakeet-mlx is not installed: the run goes on "
                        "the CPU"),
              1u);
    EXPECT_EQ(recorded, 0);

    // With the GPU side not installed, the pair's own provenance is the CPU's; produced still
    // accepts either side's provenance but no other backend.
    EXPECT_EQ(roomy.provenance().backendID, "local:test/parakeet");
    EXPECT_EQ(roomy.silentProvenance(), cpuEngine->provenance());
    EXPECT_TRUE(roomy.produced(cpuEngine->provenance()));
    EXPECT_TRUE(roomy.produced(gpuEngine->provenance()));
    EXPECT_FALSE(roomy.produced({"local:other", "rev-1", "identity", testing::fakeDigest}));
}

TEST_F(GpuVariantTranscriptionEngineTest, FailedGpuRunsGoToTheTwin) {
    auto engine = pair(std::uint64_t{8'000'000'000ULL});
    // ProgramFailed sends the run to the twin, with one warning naming the program and exit code,
    // and recorded goes up by one.
    gpuEngine->failure = std::make_exception_ptr(ProgramFailed("kavri-parakeet-mlx", 1, false));
    {
        CapturedLog log;
        EXPECT_EQ(transcribe(engine).provenance.backendID, "local:test/parakeet");
        EXPECT_EQ(log.messages(KavriLog::Level::warning),
                  std::vector<std::string>{"local:test/parakeet-mlx failed on the GPU "
                                           "(kavri-parakeet-mlx ended with code 1); the run goes "
                                           "on the CPU"});
        EXPECT_EQ(recorded, 1);
    }
    // The twin fails too: its error passes out and nothing is recorded.
    cpuEngine->result.reset();
    EXPECT_THROW(transcribe(engine), std::runtime_error);
    EXPECT_EQ(recorded, 1);
    cpuEngine->result = mlxResultNamed("local:test/parakeet");

    // twinRuns is taken here so the final check can show the twin never ran for the errors below
    // or for the cancelled run.
    const int twinRuns = cpuEngine->runs;
    for (const auto& passing :
         {std::make_exception_ptr(CancellationError()),
          std::make_exception_ptr(CompanionBackendError::languageNotTranscribed())}) {
        // Cancellation and languageNotTranscribed pass straight out of the GPU side instead of
        // going to the twin.
        gpuEngine->failure = passing;
        EXPECT_ANY_THROW(transcribe(engine));
    }
    gpuEngine->failure = std::make_exception_ptr(ProgramFailed("kavri-parakeet-mlx", 1, false));
    // With the token already cancelled, even a ProgramFailed from the GPU is rethrown instead of
    // going to the twin, and nothing is recorded.
    token->cancel();
    EXPECT_THROW(transcribe(engine), ProgramFailed);
    EXPECT_EQ(cpuEngine->runs, twinRuns);
    EXPECT_EQ(recorded, 1);
}

TEST(MlxParakeetEngineTest, CommandLineAndZeroWindows) {
    ScratchFolder models, workspaces;
    ModelCatalog::Entry entry;
    entry.backendID = "local:test/parakeet-mlx";
    entry.modelIdentity = "parakeet-mlx-test";
    // staged only makes the directory and hashes the files; the manifest is written through a
    // second package built once the entry lists each file's name, SHA-256 and size.
    InstalledModelPackage staged(models.path(), entry);
    std::filesystem::create_directories(staged.directory());
    for (const std::string name : {"config.json", "model.safetensors"}) {
        // Each file holds its own name, so the size recorded is name.size().
        std::ofstream(staged.directory() / name) << name;
        entry.files.push_back({name, InstalledModelPackage::sha256(staged.directory() / name),
                               static_cast<std::int64_t>(name.size()), std::nullopt});
    }
    InstalledModelPackage installed(models.path(), entry);
    installed.writeManifest({});
    auto runner = std::make_shared<MlxRecordingRunner>();
    runner->root = workspaces.path();
    runner->output = R"({"tokens":["▁Hi"],"timestamps":[0.5],"durations":[0.25]})";
    MlxParakeetEngine engine(installed, std::make_shared<MlxStandInLocator>(), runner);
    EXPECT_EQ(engine.provenance().engineRevision, "mlx-fe2c182f4da8115fe2b6b99c9a4d2048fbf9b1e6");
    EXPECT_EQ(engine.provenance().modelIdentity, "parakeet-mlx-test");

    const auto token = std::make_shared<TranscriptionCancellation>();
    std::vector<EngineProgress> reports;
    // Two bytes give no windows: the result is empty yet still marked gpu, and the runner is never
    // called.
    const auto none = engine.transcribe(std::vector<std::uint8_t>(2, 0), "en", token, {});
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(none.device, TranscriptionEngineDevice::gpu);
    EXPECT_TRUE(runner->calls.empty());

    // 32,000 bytes lead to one program run whose only arguments are the model directory and a
    // windows file name.
    const auto result =
        engine.transcribe(std::vector<std::uint8_t>(32'000, 0), "en", token,
                          [&](const EngineProgress& report) { reports.push_back(report); });
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0],
              (std::vector<std::string>{"--model=" + installed.directory().string(),
                                        "--windows=windows.txt"}));
    EXPECT_EQ(result.device, TranscriptionEngineDevice::gpu);
    EXPECT_EQ(result.module, "bundled");
    ASSERT_EQ(result.segments.size(), 1u);
    // The runner's JSON holds one token; the expected text shows that its leading ▁ marker is
    // dropped.
    EXPECT_EQ(result.segments[0].text(), "Hi");
    // Two progress reports arrive, the second listing the one finished segment.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].finished().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(workspaces.path()));
}

}  // namespace
}  // namespace kavri
