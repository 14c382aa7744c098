/*
 * Checks the speaker engine against a scripted runner and a fixed locator, so no real program
 * runs: each test queues the standard output, status and standard-error lines the runner plays
 * back, then inspects the recorded runs. Runs are checked for arguments, the recording written
 * into the workspace, progress reports, the parsed turns, device and provenance, and that no
 * workspace is left behind. Static parsers are tested directly with tables of lines, and memory
 * refusal uses mapped pages so a four-hour recording costs no real memory. A fresh ScratchFolder
 * and fingerprint reset per test keep tests independent.
 */
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"
#include "inference/engines/SpeakerMemoryAdmission.hpp"
#include "inference/engines/SpeakerNoiseReduction.hpp"
#include "inference/engines/testing/SpeakerEngineFixture.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using ModelCatalog::FileRole;
using testing::CapturedLog;
using Raw = SpeakerTurnSpan::RawTurn<std::int64_t>;

// The clustering values 1.1, 0.3 and 0.5 are what the twelve-argument test expects as threshold,
// minimum on and minimum off durations.
ModelCatalog::Entry sherpaSpeakerEntry() {
    ModelCatalog::Entry entry;
    entry.backendID = std::string(ModelCatalog::speakersBackendID);
    entry.files = {testing::speakerModelFile("segmentation.onnx", FileRole::segmentation),
                   testing::speakerModelFile("embedding.onnx", FileRole::embedding)};
    entry.speakerClustering = ModelCatalog::SpeakerClustering{1.1, 0.3, 0.5};
    return entry;
}

// A GPU policy offering the CUDA provider, so that a package declaring a GPU provider tries cuda
// first.
GpuPolicy cudaSpeakerPolicy() {
    return GpuPolicy([] { return std::optional<std::uint64_t>(1ULL << 40); }, {}, {},
                     SherpaExecutionProvider::of(ComputeBackend::cuda, "/e"), std::nullopt,
                     "speakers");
}

// 32,000 bytes per second, the rate at which the engine counts 32 bytes per millisecond; the i*7
// pattern makes each position's bytes differ so the written recording can be compared byte for
// byte.
std::vector<std::uint8_t> speakerSeconds(std::size_t seconds) {
    std::vector<std::uint8_t> audio(seconds * 32000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7);
    return audio;
}

// A run with the given standard output and status that did not crash.
RuntimeProcessOutcome speakerOutput(std::string text, std::int32_t status = 0) {
    return RuntimeProcessOutcome{status, std::move(text), false};
}

class SherpaSpeakerEngineTest : public ::testing::Test {
  protected:
    // Clears the package fingerprints before and after each test so no verification state carries
    // between tests.
    SherpaSpeakerEngineTest() { InstalledModelPackage::forgetFingerprints(); }
    ~SherpaSpeakerEngineTest() override { InstalledModelPackage::forgetFingerprints(); }

    // Defaults to 16 GiB of memory and a CPU-only policy, enough for every recording the tests
    // admit.
    SherpaSpeakerIdentificationEngine engine(ModelCatalog::Entry entry = sherpaSpeakerEntry(),
                                             std::uint64_t memory = 16ULL << 30,
                                             GpuPolicy gpu = GpuPolicy::cpuOnly()) {
        return SherpaSpeakerIdentificationEngine(
            testing::installedSpeakerPackage(scratch / "models", entry), locator, runner, memory,
            std::move(gpu));
    }

    // Where installedSpeakerPackage puts the model files, so the expected argument paths match the
    // verified files the engine passes on.
    fs::path modelFile(const std::string& name) const {
        return scratch / "models" / "local_speakers_pyannote-segmentation-3.0-titanet-small" / name;
    }

    testing::ScratchFolder scratch;
    std::shared_ptr<testing::FixedSpeakerLocator> locator =
        std::make_shared<testing::FixedSpeakerLocator>(scratch / "bin");
    std::shared_ptr<testing::ScriptedSpeakerRunner> runner =
        std::make_shared<testing::ScriptedSpeakerRunner>(scratch / "workspaces");
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    std::vector<std::int64_t> reported;
    // Records each reported completion so tests can compare the whole sequence.
    EngineProgressCallback progress = [this](const EngineProgress& report) {
        reported.push_back(report.completed());
    };
};

// With a single speaker the second pass does not apply, so exactly one run is expected.
TEST_F(SherpaSpeakerEngineTest, RunsTheProgramWithItsTwelveArgumentsOverTheRecording) {
    auto sherpa = engine();
    const auto audio = speakerSeconds(2);
    runner->plays(speakerOutput("0.000 -- 1.500 speaker_01 confidence=0.873\n"));
    const auto result = sherpa.identifySpeakers(audio, token, progress);

    ASSERT_EQ(runner->heard.size(), 1U);
    const auto& run = runner->heard[0];
    EXPECT_EQ(run.executable, scratch / "bin" / "sherpa-onnx-offline-speaker-diarization");
    const auto recording = run.workspace / "recording.wav";
    EXPECT_EQ(
        run.arguments,
        (std::vector<std::string>{
            "--print-args=false",
            "--segmentation.pyannote-model=" + modelFile("segmentation.onnx").native(),
            "--embedding.model=" + modelFile("embedding.onnx").native(),
            "--segmentation.num-threads=4", "--embedding.num-threads=4",
            "--segmentation.provider=cpu", "--embedding.provider=cpu",
            "--clustering.cluster-threshold=1.1", "--min-duration-on=0.3", "--min-duration-off=0.5",
            "--clustering.compute-confidence=true", recording.native()}));
    // The run limit for a two-second recording as RuntimeRunLimits::forDuration gives it.
    EXPECT_EQ(run.limit, 1800);
    const auto wav = pcm16Wav(audio);
    EXPECT_EQ(run.files.at("recording.wav"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(locator->revisions.back(), "sherpa-onnx-offline-speaker-diarization@v1.13.8");
    // speaker_01 becomes speaker 0, and confidence 0.873 becomes 873 thousandths.
    EXPECT_EQ(result.turns, (std::vector<SpeakerTurnSpan>{{0, 1500, 0, 873}}));
    EXPECT_EQ(result.device, TranscriptionEngineDevice::cpu);
    EXPECT_EQ(result.provenance,
              (SpeakerIdentificationProvenance{
                  std::string(ModelCatalog::speakersBackendID), "sherpa-onnx-v1.13.8",
                  Sha256::hexDigest("segmentation.onnx"), Sha256::hexDigest("embedding.onnx")}));
    // The workspace is removed once the call returns.
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

TEST_F(SherpaSpeakerEngineTest, WholeClusteringValuesKeepTheirPoint) {
    auto entry = sherpaSpeakerEntry();
    // 2.0 must keep its decimal point and 1e-7 must be written out without an exponent.
    entry.speakerClustering = ModelCatalog::SpeakerClustering{2.0, 0.25, 1e-7};
    auto sherpa = engine(entry);
    // Empty output gives no turns, so only the arguments matter here.
    runner->plays(speakerOutput(""));
    sherpa.identifySpeakers(speakerSeconds(1), token, progress);
    const auto& arguments = runner->heard.at(0).arguments;
    EXPECT_EQ(arguments[7], "--clustering.cluster-threshold=2.0");
    EXPECT_EQ(arguments[8], "--min-duration-on=0.25");
    EXPECT_EQ(arguments[9], "--min-duration-off=0.0000001");
}

TEST_F(SherpaSpeakerEngineTest, AdmissionFollowsTheSquareOfTheLength) {
    // One hour and four hours in milliseconds; four hours is refused with 8 GiB and admitted with
    // 16 GiB.
    EXPECT_DOUBLE_EQ(SpeakerMemoryAdmission::expectedPeakBytes(3'600'000), 1.15e9);
    EXPECT_DOUBLE_EQ(SpeakerMemoryAdmission::expectedPeakBytes(14'400'000), 9.4e9);
    EXPECT_FALSE(SpeakerMemoryAdmission::admits(14'400'000, 8'589'934'592ULL));
    EXPECT_TRUE(SpeakerMemoryAdmission::admits(14'400'000, 17'179'869'184ULL));
    // Zero memory is never admitted, though the engine refuses it earlier with its own error.
    EXPECT_FALSE(SpeakerMemoryAdmission::admits(1000, 0));
}

TEST_F(SherpaSpeakerEngineTest, RefusesWhatMemoryCannotHoldBeforeAnythingRuns) {
    {
        CapturedLog log;
        // Zero memory means the memory could not be read, which is an error, not a warning.
        auto sherpa = engine(sherpaSpeakerEntry(), 0);
        EXPECT_THROW(sherpa.identifySpeakers(speakerSeconds(1), token, progress),
                     SpeakerMemoryUnknown);
        EXPECT_EQ(log.messages(KavriLog::Level::error),
                  std::vector<std::string>{
                      "a speaker run is refused: this computer's memory could not be read"});
    }
    CapturedLog log;
    auto sherpa = engine(sherpaSpeakerEntry(), 8'589'934'592ULL);
    // Four hours, never touched: the refusal looks at the length alone, so pages that are
    // mapped but never written stand in for the audio.
    const std::size_t fourHours = 460'800'000;
    // PROT_READ with MAP_NORESERVE maps the length without committing memory for it.
    void* pages =
        ::mmap(nullptr, fourHours, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const std::span<const std::uint8_t> audio(static_cast<const std::uint8_t*>(pages), fourHours);
    try {
        sherpa.identifySpeakers(audio, token, progress);
        ADD_FAILURE() << "admitted";
    } catch (const SpeakerMemoryRefusal& refusal) {
        // The refusal carries the "not_enough_memory" code that the phone is told, and round-trips
        // through fromRawValue.
        EXPECT_EQ(refusal, SpeakerMemoryRefusal::notEnoughMemory());
        EXPECT_EQ(refusal.stageFailureCode(), "not_enough_memory");
        EXPECT_EQ(SpeakerMemoryRefusal::fromRawValue("not_enough_memory"), refusal);
        EXPECT_EQ(SpeakerMemoryRefusal::fromRawValue("other"), std::nullopt);
    }
    ::munmap(pages, fourHours);
    // 460,800,000 / 1,920,000 gives 240 minutes; 9.4e9 and 8,589,934,592 truncate to 9 and 8 GB.
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              std::vector<std::string>{
                  "a speaker run of 240 min is refused: it needs about 9 GB of 8 GB"});
    // Refused before anything ran.
    EXPECT_TRUE(runner->heard.empty());
}

TEST_F(SherpaSpeakerEngineTest, ReportsEachNewWholePercentOnce) {
    auto sherpa = engine();
    // Standard-error lines: 12.5 reports 12, 12 repeats and is skipped, the model line and 101
    // give none, 13.9 reports 13, and the final 12 differs from 13 so it is reported again.
    runner->plays(speakerOutput(""), {"progress 12.5%", "progress 12%", "loading model",
                                      "progress 13.9%", "progress 101%", "progress 12%"});
    sherpa.identifySpeakers(speakerSeconds(1), token, progress);
    EXPECT_EQ(reported, (std::vector<std::int64_t>{12, 13, 12}));
}

TEST(SherpaSpeakerProgressTest, ReadsOnlyWholePercentLines) {
    // Covers the bounds 0 and 100, values out of range, non-finite and huge numbers, a missing
    // percent sign, a missing or doubled space, wrong case and rounding down.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"progress 12.5%", 12}, {"progress 0%", 0},      {"progress 100%", 100},
        {"progress 101%", {}},  {"progress -1%", {}},    {"progress nan%", {}},
        {"progress inf%", {}},  {"progress 1e300%", {}}, {"progress 12", {}},
        {"progress12%", {}},    {"progress %", {}},      {"Progress 12%", {}},
        {"progress  12%", {}},  {"progress -0.5%", {}},  {"progress 99.99%", 99},
    };
    for (const auto& [line, expected] : cases) {
        const auto found = SherpaSpeakerIdentificationEngine::progress(line);
        ASSERT_EQ(found.has_value(), expected.has_value()) << line;
        if (found) {
            EXPECT_EQ(found->completed(), *expected) << line;
            EXPECT_EQ(found->total(), 100) << line;
        }
    }
}

TEST(SherpaSpeakerParseTest, TurnLineTable) {
    struct Case {
        std::string name;
        std::string output;
        std::vector<SpeakerTurnSpan> turns;
    };
    // Each case parses against a 10,000 ms recording, so ends past 10 seconds are cut and starts
    // at 10 seconds are dropped.
    const std::vector<Case> cases = {
        {"confidence", "0.000 -- 1.500 speaker_01 confidence=0.873\n", {{0, 1500, 0, 873}}},
        {"no confidence", "0.000  --  1.500 speaker_01 confidence=n/a", {{0, 1500, 0, {}}}},
        {"negative confidence rounds away",
         "1 -- 2 speaker_0 confidence=-0.0005",
         {{1000, 2000, 0, -1}}},
        {"cut to the recording", "9.0 -- 12.0 speaker_0 confidence=1", {{9000, 10000, 0, 1000}}},
        {"starting at the end is dropped", "10.0 -- 12.0 speaker_0 confidence=1", {}},
        {"before the start is dropped", "-1.0 -- 2.0 speaker_0 confidence=1", {}},
        {"empty is dropped", "2.0 -- 2.0 speaker_0 confidence=1", {}},
        {"times past 64 bits are dropped",
         "1e300 -- 2e300 speaker_0 confidence=1\n0 -- 1e300 speaker_1 confidence=1",
         {}},
        {"renumbered by first appearance",
         "5 -- 6 speaker_1 confidence=0.5\r\n1 -- 2 speaker_3 confidence=0.5\n"
         "3 -- 4 speaker_1 confidence=0.5",
         {{1000, 2000, 0, 500}, {3000, 4000, 1, 500}, {5000, 6000, 1, 500}}},
        {"signed speaker numbers",
         "1 -- 2 speaker_+1 confidence=0\n3 -- 4 speaker_1 confidence=0",
         {{1000, 2000, 0, 0}, {3000, 4000, 0, 0}}},
        {"other lines are skipped",
         "hello\n1 -- 2 spk_1 confidence=0.1\n1 - 2 speaker_1\nx -- 2 speaker_1\n"
         "1 -- 2 speaker_\n1 -- 2 speaker_1x\n1 -- inf speaker_1\n",
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SherpaSpeakerIdentificationEngine::parse(c.output, 10'000), c.turns) << c.name;
    }
}

TEST(SherpaSpeakerParseTest, TurnWithoutAReadableConfidenceIsRefused) {
    // Each line is a turn whose confidence is out of range, not finite, missing, followed by an
    // extra field, under another name or empty.
    for (const std::string line :
         {"0.000 -- 1.500 speaker_01 confidence=1.2", "0.000 -- 1.500 speaker_01 confidence=nan",
          "0.000 -- 1.500 speaker_01", "0.000 -- 1.500 speaker_01 confidence=0.5 extra",
          "0.000 -- 1.500 speaker_01 score=0.5", "0.000 -- 1.500 speaker_01 confidence="}) {
        CapturedLog log;
        const auto thrown = testing::thrownSpeakerError<SpeakerConfidenceUnreadable>([&] {
            // A good turn comes first, showing that one bad line fails the whole parse.
            SherpaSpeakerIdentificationEngine::parse("1 -- 2 speaker_0 confidence=0\n" + line,
                                                     10'000);
        });
        ASSERT_TRUE(thrown) << line;
        EXPECT_EQ(*thrown, SpeakerConfidenceUnreadable(line));
        EXPECT_EQ(log.messages(KavriLog::Level::warning),
                  std::vector<std::string>{
                      "the speaker search gave a turn without a confidence from -1 to 1: " + line});
    }
    // A 0xff byte makes the output invalid UTF-8, refused before any line is read.
    EXPECT_THROW(SherpaSpeakerIdentificationEngine::parse("1 -- 2 speaker_0 \xff", 10'000),
                 PrivateBetaOperationError);
}

TEST_F(SherpaSpeakerEngineTest, AFailedProviderRunIsRedoneOnTheCpu) {
    auto entry = sherpaSpeakerEntry();
    // Only a package that declares a GPU provider lets the CUDA policy apply.
    entry.runsOnGpuProvider = true;
    auto sherpa = engine(entry, 16ULL << 30, cudaSpeakerPolicy());
    // The GPU attempt fails with status 1 and an out-of-memory line; the CPU attempt then
    // succeeds.
    runner->plays(speakerOutput("", 1), {"out of memory"});
    runner->plays(speakerOutput("0 -- 1 speaker_0 confidence=0.5"));
    const auto result = sherpa.identifySpeakers(speakerSeconds(2), token, progress);
    ASSERT_EQ(runner->heard.size(), 2U);
    EXPECT_EQ(runner->heard[0].arguments[5], "--segmentation.provider=cuda");
    EXPECT_EQ(runner->heard[1].arguments[5], "--segmentation.provider=cpu");
    EXPECT_EQ(runner->heard[1].arguments[6], "--embedding.provider=cpu");
    EXPECT_EQ(result.device, TranscriptionEngineDevice::cpu);
    EXPECT_EQ(result.turns, (std::vector<SpeakerTurnSpan>{{0, 1000, 0, 500}}));

    // A later call tries the GPU again, so the CPU fallback applies only to the run that failed.
    runner->plays(speakerOutput("0 -- 1 speaker_0 confidence=0.5"));
    EXPECT_EQ(sherpa.identifySpeakers(speakerSeconds(2), token, progress).device,
              TranscriptionEngineDevice::gpu);
}

TEST_F(SherpaSpeakerEngineTest, APackageWithoutGpuProviderStaysOnTheCpu) {
    // Without runsOnGpuProvider the CUDA policy is turned into a CPU run.
    auto sherpa = engine(sherpaSpeakerEntry(), 16ULL << 30, cudaSpeakerPolicy());
    runner->plays(speakerOutput(""));
    EXPECT_EQ(sherpa.identifySpeakers(speakerSeconds(1), token, progress).device,
              TranscriptionEngineDevice::cpu);
    EXPECT_EQ(runner->heard.at(0).arguments[5], "--segmentation.provider=cpu");
}

TEST_F(SherpaSpeakerEngineTest, NoiseRemovedPassSearchesTheCleanedAudio) {
    auto sherpa = engine();
    const auto audio = speakerSeconds(1);
    runner->plays(speakerOutput("0 -- 1 speaker_0 confidence=0.5"));
    const auto cleaned = sherpa.identifySpeakers(audio, SpeakerPass::noiseRemoved, token, progress);
    EXPECT_EQ(cleaned.provenance.engineRevision, "sherpa-onnx-v1.13.8+noise-removed");
    // The written recording must be the cleaned audio, not the original.
    const auto wav = pcm16Wav(SpeakerNoiseReduction::apply(audio));
    EXPECT_EQ(runner->heard.at(0).files.at("recording.wav"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(cleaned.turns, (std::vector<SpeakerTurnSpan>{{0, 1000, 0, 500}}));

    runner->plays(speakerOutput("0 -- 1 speaker_0 confidence=0.5"));
    // The refined pass runs the plain search and keeps the plain provenance, with no noise-removed
    // marker.
    const auto refined = sherpa.identifySpeakers(audio, SpeakerPass::refined, token, progress);
    EXPECT_EQ(refined.provenance, sherpa.provenance());
    EXPECT_EQ(refined.turns, cleaned.turns);
}

TEST_F(SherpaSpeakerEngineTest, FailuresThrowAndLeaveNoWorkspace) {
    auto sherpa = engine();
    // Status 3 without a crash must be reported as such.
    runner->plays(speakerOutput("", 3));
    const auto failed = testing::thrownSpeakerError<ProgramFailed>(
        [&] { sherpa.identifySpeakers(speakerSeconds(1), token, progress); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, ProgramFailed("speaker identification", 3, false));

    // Standard output that is not UTF-8 fails the parse after a successful run.
    runner->plays(speakerOutput("\xfe\xff"));
    EXPECT_THROW(sherpa.identifySpeakers(speakerSeconds(1), token, progress),
                 PrivateBetaOperationError);
    // A runner that throws passes its error through unchanged.
    runner->fails([] { throw ProgramFailed("stand-in runner failure", 9, true); });
    EXPECT_THROW(sherpa.identifySpeakers(speakerSeconds(1), token, progress), ProgramFailed);
    // None of the three failures leaves a workspace behind.
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

TEST_F(SherpaSpeakerEngineTest, RefusesBeforeRunningWhenInputOrPackageIsWrong) {
    auto sherpa = engine();
    // Three bytes cannot be whole audio samples and are refused by the input check.
    const std::vector<std::uint8_t> odd(3, 0);
    EXPECT_THROW(sherpa.identifySpeakers(odd, token, progress), PrivateBetaOperationError);

    // A cancelled token is refused before anything runs; a fresh token is made for the remaining
    // checks.
    token->cancel();
    EXPECT_THROW(sherpa.identifySpeakers(speakerSeconds(1), token, progress),
                 PrivateBetaOperationError);
    token = std::make_shared<TranscriptionCancellation>();

    {
        CapturedLog log;
        auto entry = sherpaSpeakerEntry();
        entry.speakerClustering.reset();
        auto unclustered = engine(entry);
        EXPECT_THROW(unclustered.identifySpeakers(speakerSeconds(1), token, progress),
                     PrivateBetaOperationError);
        EXPECT_EQ(log.messages(KavriLog::Level::warning),
                  std::vector<std::string>{"the speaker package "
                                           "local:speakers/pyannote-segmentation-3.0-titanet-small"
                                           " declares no clustering settings"});
    }
    {
        CapturedLog log;
        auto entry = sherpaSpeakerEntry();
        // Dropping the embedding file's role leaves the package with no embedding model.
        entry.files[1].role.reset();
        auto incomplete = engine(entry);
        EXPECT_THROW(incomplete.identifySpeakers(speakerSeconds(1), token, progress),
                     SpeakerPackageIncomplete);
        EXPECT_EQ(log.messages(KavriLog::Level::warning),
                  std::vector<std::string>{
                      "the speaker package local:speakers/pyannote-segmentation-3.0-titanet-small"
                      " names no segmentation or embedding model"});
    }
    // A missing diarization program fails while locating it, before a workspace exists.
    locator->missing = {"sherpa-onnx-offline-speaker-diarization"};
    EXPECT_THROW(sherpa.identifySpeakers(speakerSeconds(1), token, progress), BundledRuntimeCheck);
    // None of these refusals reached the runner.
    EXPECT_TRUE(runner->heard.empty());
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

}  // namespace
}  // namespace kavri
