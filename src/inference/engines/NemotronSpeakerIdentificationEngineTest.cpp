#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SpeakerPassUnsupported.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"
#include "inference/engines/SpeakerNoiseReduction.hpp"
#include "inference/engines/testing/SpeakerEngineFixture.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using ModelCatalog::FileRole;
using testing::CapturedLog;
using testing::FakeSpeakerEngine;

// A fall-back that also refines turns: every refined turn is given to speaker 0.
class RefiningFallbackSpeakers : public FakeSpeakerEngine, public SpeakerTurnRefining {
  public:
    using FakeSpeakerEngine::FakeSpeakerEngine;
    // Keeps the audio it was given, so tests can check that refining saw the cleaned audio, and
    // gives every turn speaker 0 while keeping its times and confidence.
    std::vector<SpeakerTurnSpan> refine(
        const std::vector<SpeakerTurnSpan>& turns, std::span<const std::uint8_t> audio,
        const std::shared_ptr<TranscriptionCancellation>&) override {
        refinedAudio.assign(audio.begin(), audio.end());
        std::vector<SpeakerTurnSpan> merged;
        for (const auto& turn : turns) {
            merged.emplace_back(turn.startMilliseconds(), turn.endMilliseconds(), 0,
                                turn.confidenceThousandths());
        }
        return merged;
    }
    std::vector<std::uint8_t> refinedAudio;
};

// An entry with one diarization file and a speaker limit of 8.
ModelCatalog::Entry nemotronEntry() {
    ModelCatalog::Entry entry;
    entry.backendID = std::string(ModelCatalog::nemotronSpeakersBackendID);
    entry.files = {testing::speakerModelFile("diarizer.nemo", FileRole::diarization)};
    entry.speakerLimit =
        ModelCatalog::SpeakerLimit{8, std::string(ModelCatalog::speakersBackendID)};
    return entry;
}

// By default the policy reports 1 << 40 bytes free, far above what a 10-second run needs, so the
// GPU admits the run unless a test passes less.
GpuPolicy nemotronGpu(std::uint64_t free = 1ULL << 40) {
    return GpuPolicy([free] { return std::optional<std::uint64_t>(free); }, {}, {}, std::nullopt,
                     std::nullopt, "nemo-speech.cpp");
}

// n RTTM lines, with speaker i starting at i seconds for half a second and named spk_i, giving n
// distinct speakers in time order.
std::string rttmOf(int speakers) {
    std::string text;
    for (int i = 0; i < speakers; ++i) {
        text += "SPEAKER rec 1 " + std::to_string(i) + ".0 0.5 <NA> <NA> spk_" + std::to_string(i) +
                " <NA> <NA>\n";
    }
    return text;
}

class NemotronSpeakerEngineTest : public ::testing::Test {
  protected:
    // InstalledModelPackage::forgetFingerprints is called on both sides of each test, so each test
    // starts and ends with none remembered.
    NemotronSpeakerEngineTest() {
        InstalledModelPackage::forgetFingerprints();
        // The fallback answers with one turn from 0 to 900 ms, which tests compare against.
        fallback->turns = {SpeakerTurnSpan(0, 900, 0, 500)};
    }
    ~NemotronSpeakerEngineTest() override { InstalledModelPackage::forgetFingerprints(); }

    // installed chooses between a package installed with its files and one that is only named,
    // which the engine sees as not installed.
    NemotronSpeakerIdentificationEngine engine(GpuPolicy gpu = nemotronGpu(), bool installed = true,
                                               ModelCatalog::Entry entry = nemotronEntry()) {
        auto package = installed ? testing::installedSpeakerPackage(scratch / "models", entry)
                                 : InstalledModelPackage(scratch / "models", entry);
        return NemotronSpeakerIdentificationEngine(package, fallback, locator, runner,
                                                   std::move(gpu));
    }

    testing::ScratchFolder scratch;
    std::shared_ptr<RefiningFallbackSpeakers> fallback =
        std::make_shared<RefiningFallbackSpeakers>(std::string(ModelCatalog::speakersBackendID));
    std::shared_ptr<testing::FixedSpeakerLocator> locator =
        std::make_shared<testing::FixedSpeakerLocator>(scratch / "bin");
    std::shared_ptr<testing::ScriptedSpeakerRunner> runner =
        std::make_shared<testing::ScriptedSpeakerRunner>(scratch / "workspaces");
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    // 320,000 bytes, which the engine reads as 10,000 ms.
    const std::vector<std::uint8_t> audio = std::vector<std::uint8_t>(10 * 32000, 3);
    std::vector<std::pair<std::int64_t, std::int64_t>> reported;
    // Collects each report as a pair of completed and total.
    EngineProgressCallback progress = [this](const EngineProgress& report) {
        reported.emplace_back(report.completed(), report.total());
    };
};

TEST(NemotronWorkingSetTest, GrowsWithTheRecordingAboveItsFloor) {
    // -5 and 0 hit the floor. 600,000 ms gives 340,787,200 before scaling, still below the
    // threshold. 3,600,000 ms gives core 1,127,219,200, scaled by 5/4 and rounded up to
    // 1,409,024,000. 14,400,000 ms gives 3,958,374,400 and then 4,947,968,000. The largest int64
    // overflows and saturates.
    const std::vector<std::pair<std::int64_t, std::uint64_t>> cases = {
        {-5, 500'000'000},
        {0, 500'000'000},
        {600'000, 500'000'000},
        {3'600'000, 1'409'024'000},
        {14'400'000, 4'947'968'000},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [milliseconds, bytes] : cases) {
        EXPECT_EQ(NemotronSpeakerIdentificationEngine::requiredWorkingSet(milliseconds), bytes)
            << milliseconds;
    }
}

TEST_F(NemotronSpeakerEngineTest, RunsTheProgramAndReadsItsRttm) {
    auto nemotron = engine();
    // One RTTM line: onset 0.50 s and length 2.25 s become the turn 500–2,750 ms, and spk_a is
    // numbered 0.
    runner->plays({0, "SPEAKER rec 1 0.50 2.25 <NA> <NA> spk_a <NA> <NA>\n", false});
    const auto result = nemotron.identifySpeakers(audio, token, progress);
    ASSERT_EQ(runner->heard.size(), 1U);
    const auto& run = runner->heard[0];
    EXPECT_EQ(run.executable, scratch / "bin" / "nemo-speech");
    // The locator is asked for the program by name and runtime revision.
    EXPECT_EQ(locator->revisions.back(), "nemo-speech@v0.3.0");
    const auto model =
        scratch / "models" / "local_speakers_nemotron-3-diarization" / "diarizer.nemo";
    EXPECT_EQ(run.arguments,
              (std::vector<std::string>{"diarize", (run.workspace / "recording.wav").native(),
                                        "--model", model.native(), "--format", "rttm"}));
    // RuntimeRunLimits::forDuration for 10,000 ms must give a limit of 1800 here.
    EXPECT_EQ(run.limit, 1800);
    // The recording file holds the audio wrapped by pcm16Wav.
    const auto wav = pcm16Wav(audio);
    EXPECT_EQ(run.files.at("recording.wav"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(result.turns, (std::vector<SpeakerTurnSpan>{{500, 2750, 0, {}}}));
    EXPECT_EQ(result.device, TranscriptionEngineDevice::gpu);
    EXPECT_EQ(result.provenance,
              (SpeakerIdentificationProvenance{
                  std::string(ModelCatalog::nemotronSpeakersBackendID), "nemo-speech-v0.3.0",
                  Sha256::hexDigest("diarizer.nemo"), Sha256::hexDigest("diarizer.nemo")}));
    // One report of 0 of 1 before the run and one of 1 of 1 after it.
    EXPECT_EQ(reported, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}}));
    EXPECT_EQ(fallback->runs, 0);
    // No workspace is left behind after a successful run.
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

TEST(NemotronRttmTest, LineTable) {
    struct Case {
        std::string name;
        std::string output;
        std::vector<SpeakerTurnSpan> turns;
    };
    // Each case is parsed against a 10,000 ms recording. Fields past the eighth are ignored, fewer
    // than eight drop the line, and \r\n endings and blank lines are handled. Names are numbered
    // by first appearance in time, so ann at 1 s becomes 0 and both bob lines become 1.
    const std::vector<Case> cases = {
        {"nine fields", "SPEAKER rec 1 0.50 2.25 <NA> <NA> spk_a <NA>", {{500, 2750, 0, {}}}},
        {"eight fields", "SPEAKER rec 1 0.50 2.25 <NA> <NA> spk_a", {{500, 2750, 0, {}}}},
        {"seven fields", "SPEAKER rec 1 0.50 2.25 <NA> <NA>", {}},
        {"another word", "LEXEME rec 1 0.50 2.25 <NA> <NA> spk_a <NA> <NA>", {}},
        {"unreadable times",
         "SPEAKER rec 1 x 2.25 <NA> <NA> a\nSPEAKER rec 1 1 nan <NA> <NA> a",
         {}},
        {"cut to the recording", "SPEAKER rec 1 9.0 5.0 <NA> <NA> a", {{9000, 10000, 0, {}}}},
        {"starting at the end is dropped", "SPEAKER rec 1 10.0 1.0 <NA> <NA> a", {}},
        {"times past 64 bits are dropped", "SPEAKER rec 1 1e300 1 <NA> <NA> a", {}},
        {"names numbered by first appearance",
         "SPEAKER r 1 4 1 <NA> <NA> bob\r\nSPEAKER r 1 1 1 <NA> <NA> ann\n\nSPEAKER r 1 6 1 x x "
         "bob",
         {{1000, 2000, 0, {}}, {4000, 5000, 1, {}}, {6000, 7000, 1, {}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NemotronSpeakerIdentificationEngine::parse(c.output, 10'000), c.turns) << c.name;
    }
    CapturedLog log;
    // Bytes that are not valid UTF-8 throw and log one warning.
    EXPECT_THROW(NemotronSpeakerIdentificationEngine::parse("SPEAKER \xc0\xaf", 10'000),
                 NemotronOutputUnreadable);
    EXPECT_EQ(
        log.messages(KavriLog::Level::warning),
        std::vector<std::string>{"the Nemotron speaker search printed output that is not text"});
}

TEST_F(NemotronSpeakerEngineTest, UnreadyEngineHandsTheRunToTheFallback) {
    struct Case {
        std::string name;
        bool installed;
        bool withDiarization;
        bool located;
    };
    // Each case breaks one readiness condition: the package not installed, the file without the
    // diarization role, or the program reported missing by the locator.
    for (const Case& c :
         {Case{"not installed", false, true, true}, Case{"no diarization file", true, false, true},
          Case{"program missing", true, true, false}}) {
        CapturedLog log;
        auto entry = nemotronEntry();
        // Clearing the role leaves the file in the entry, but no file has the diarization role.
        if (!c.withDiarization) entry.files[0].role.reset();
        locator->missing =
            c.located ? std::vector<std::string>{} : std::vector<std::string>{"nemo-speech"};
        auto nemotron = engine(nemotronGpu(), c.installed, entry);
        const auto result = nemotron.identifySpeakers(audio, token, progress);
        EXPECT_EQ(result.provenance, fallback->own) << c.name;
        EXPECT_EQ(result.turns, fallback->turns) << c.name;
        EXPECT_EQ(log.messages(KavriLog::Level::info),
                  std::vector<std::string>{"local:speakers/nemotron-3-diarization is not ready: "
                                           "the speaker run goes to the fallback engine"})
            << c.name;
    }
    // All three runs went to the fallback, and the program was never started.
    EXPECT_EQ(fallback->runs, 3);
    EXPECT_TRUE(runner->heard.empty());
}

TEST_F(NemotronSpeakerEngineTest, AvailabilityAndProducedIncludeTheFallback) {
    auto ready = engine();
    EXPECT_EQ(ready.availability(), TranscriptionEngineAvailability::installed);
    EXPECT_TRUE(ready.produced(ready.provenance()));
    EXPECT_TRUE(ready.produced(fallback->own));
    // A provenance from neither side is not claimed.
    EXPECT_FALSE(ready.produced({"local:other", "x", "y", "z"}));
    // With the program missing the local side isn't installed, so availability becomes the
    // fallback's notInstalled.
    fallback->state = TranscriptionEngineAvailability::notInstalled;
    locator->missing = {"nemo-speech"};
    EXPECT_EQ(ready.availability(), TranscriptionEngineAvailability::notInstalled);
}

TEST_F(NemotronSpeakerEngineTest, GpuWithoutRoomHandsTheRunToTheFallback) {
    CapturedLog log;
    // 1,000,000 free bytes is below the 500,000,000 floor.
    auto nemotron = engine(nemotronGpu(1'000'000));
    const auto result = nemotron.identifySpeakers(audio, token, progress);
    EXPECT_EQ(result.provenance, fallback->own);
    const auto infos = log.messages(KavriLog::Level::info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(),
              "no GPU admits local:speakers/nemotron-3-diarization: the speaker run "
              "goes to the fallback engine");
    EXPECT_TRUE(runner->heard.empty());
}

TEST_F(NemotronSpeakerEngineTest, FailedRunHandsTheRunToTheFallbackAfterTwoLines) {
    // A plain failing exit and a crash each log the program failure once as a warning and once as
    // the info reason.
    for (const auto& outcome :
         {RuntimeProcessOutcome{1, "", false}, RuntimeProcessOutcome{11, "", true}}) {
        CapturedLog log;
        auto nemotron = engine();
        runner->plays(outcome);
        const auto result = nemotron.identifySpeakers(audio, token, progress);
        EXPECT_EQ(result.provenance, fallback->own);
        const auto failure = ProgramFailed::text("nemo-speech", outcome.status, outcome.crashed);
        EXPECT_EQ(log.messages(KavriLog::Level::warning), std::vector<std::string>{failure});
        EXPECT_EQ(
            log.messages(KavriLog::Level::info),
            std::vector<std::string>{failure + ": the speaker run goes to the fallback engine"});
    }
    // Workspaces are removed even when the run fails.
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

TEST_F(NemotronSpeakerEngineTest, TheModelsSpeakerLimitHandsTheRunToTheFallback) {
    auto nemotron = engine();
    // Seven distinct speakers stay under the limit of 8 and keep this engine's result.
    runner->plays({0, rttmOf(7), false});
    const auto seven = nemotron.identifySpeakers(audio, token, progress);
    EXPECT_EQ(seven.provenance, nemotron.provenance());
    EXPECT_EQ(seven.turns.size(), 7U);

    CapturedLog log;
    // Eight distinct speakers reach the limit, so the fallback answers.
    runner->plays({0, rttmOf(8), false});
    const auto eight = nemotron.identifySpeakers(audio, token, progress);
    EXPECT_EQ(eight.provenance, fallback->own);
    EXPECT_EQ(log.messages(KavriLog::Level::info),
              std::vector<std::string>{"the recording reaches the model's limit of 8 speakers: "
                                       "the speaker run goes to the fallback engine"});
}

TEST_F(NemotronSpeakerEngineTest, ErrorsThatDoNotFallBack) {
    auto nemotron = engine();
    // Unreadable output, a runner that throws CancellationError, five bytes of audio and an
    // already cancelled token each throw out of the engine without running the fallback.
    runner->plays({0, "SPEAKER \xff", false});
    EXPECT_THROW(nemotron.identifySpeakers(audio, token, progress), NemotronOutputUnreadable);
    runner->fails([] { throw CancellationError(); });
    EXPECT_THROW(nemotron.identifySpeakers(audio, token, progress), CancellationError);
    EXPECT_THROW(nemotron.identifySpeakers(std::vector<std::uint8_t>(5, 0), token, progress),
                 PrivateBetaOperationError);
    token->cancel();
    EXPECT_THROW(nemotron.identifySpeakers(audio, token, progress), CancellationError);
    EXPECT_EQ(fallback->runs, 0);
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

TEST_F(NemotronSpeakerEngineTest, RefinedPassesBorrowTheFallbacksSecondPass) {
    auto nemotron = engine();
    // 64,000 bytes are read as 2,000 ms, so both rttmOf(2) turns, 0–500 and 1,000–1,500, fit.
    const std::vector<std::uint8_t> twoSeconds(64000, 3);
    runner->plays({0, rttmOf(2), false});
    const auto refined =
        nemotron.identifySpeakers(twoSeconds, SpeakerPass::refined, token, progress);
    // Refining maps both turns to speaker 0 and adds +refined to the engine revision; the device
    // stays gpu.
    EXPECT_EQ(refined.provenance.engineRevision, "nemo-speech-v0.3.0+refined");
    EXPECT_EQ(refined.turns, (std::vector<SpeakerTurnSpan>{{0, 500, 0, {}}, {1000, 1500, 0, {}}}));
    EXPECT_EQ(refined.device, TranscriptionEngineDevice::gpu);
    EXPECT_EQ(fallback->refinedAudio, twoSeconds);

    runner->plays({0, rttmOf(2), false});
    const auto cleaned =
        nemotron.identifySpeakers(twoSeconds, SpeakerPass::noiseRemoved, token, progress);
    // With noise removal, both the program's recording and the refined audio are the cleaned
    // audio, and both modules appear in that order.
    EXPECT_EQ(cleaned.provenance.engineRevision, "nemo-speech-v0.3.0+noise-removed+refined");
    EXPECT_EQ(fallback->refinedAudio, SpeakerNoiseReduction::apply(twoSeconds));
    const auto wav = pcm16Wav(SpeakerNoiseReduction::apply(twoSeconds));
    EXPECT_EQ(runner->heard.back().files.at("recording.wav"), std::string(wav.begin(), wav.end()));

    // A failing exit sends the refined pass to the fallback, whose answer is returned unrefined.
    runner->plays({1, "", false});
    const auto answeredByFallback =
        nemotron.identifySpeakers(twoSeconds, SpeakerPass::refined, token, progress);
    EXPECT_EQ(answeredByFallback.provenance, fallback->own);
    EXPECT_EQ(answeredByFallback.turns, fallback->turns);

    runner->plays({1, "", false});
    const auto cleanedByFallback =
        nemotron.identifySpeakers(twoSeconds, SpeakerPass::noiseRemoved, token, progress);
    // A noise-removed pass answered by the fallback still gets the noise module added to the
    // fallback's revision.
    EXPECT_EQ(cleanedByFallback.provenance.engineRevision, "rev-1+noise-removed");
}

TEST_F(NemotronSpeakerEngineTest, RefinedPassWithoutARefiningFallbackIsUnsupported) {
    // A fallback that is only a FakeSpeakerEngine has no refining step, so the refined pass throws
    // after this engine's own run has answered.
    auto plain = std::make_shared<FakeSpeakerEngine>(std::string(ModelCatalog::speakersBackendID));
    NemotronSpeakerIdentificationEngine nemotron(
        testing::installedSpeakerPackage(scratch / "models", nemotronEntry()), plain, locator,
        runner, nemotronGpu());
    runner->plays({0, rttmOf(2), false});
    EXPECT_THROW(nemotron.identifySpeakers(audio, SpeakerPass::refined, token, progress),
                 SpeakerPassUnsupported);
}

}  // namespace
}  // namespace kavri
