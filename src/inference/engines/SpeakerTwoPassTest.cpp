/*
 * Tests the embedding refinement with a table of cases, the Sherpa engine's reading of embedder
 * output lines, and the texts of its errors. It also tests the engine's second pass against a
 * scripted runner: the ranges file and arguments of the embedder run, runs skipped or refused
 * before starting, failures of the run, and a full speaker search handing its own turns to the
 * refinement.
 */
#include "inference/engines/SpeakerTwoPass.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"
#include "inference/engines/testing/SpeakerEngineFixture.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using ModelCatalog::FileRole;
using SpeakerTwoPass::Embedding;
using testing::CapturedLog;
using Voices = std::vector<std::optional<Embedding>>;

TEST(SpeakerTwoPassTest, MeasuredRangesSkipShortTurnsAndKeepTenSeconds) {
    // 400 ms is below the 500 ms minimum, 500 ms is kept whole, and a 15 s turn is cut to its
    // first 10 s.
    EXPECT_EQ(SpeakerTwoPass::measuredRange({1000, 1400, 0, {}}), std::nullopt);
    EXPECT_EQ(SpeakerTwoPass::measuredRange({1000, 1500, 0, {}}),
              (std::pair<std::int64_t, std::int64_t>{1000, 1500}));
    EXPECT_EQ(SpeakerTwoPass::measuredRange({60000, 75000, 0, {}}),
              (std::pair<std::int64_t, std::int64_t>{60000, 70000}));
}

// In the first case the 0.8 s turn's normalised (0.9, 0.1) lies nearer (1, 0) than (0, 1), so it
// moves to speaker 0 and speaker 2 vanishes. In the cancel-out case speaker 1's (0, 1) and (0, −1)
// sum to zero. That leaves speaker 0 as the only centre, so both of speaker 1's long turns go
// there.
TEST(SpeakerTwoPassTest, RefinementTable) {
    struct Case {
        std::string name;
        std::vector<SpeakerTurnSpan> turns;
        Voices voices;
        std::vector<SpeakerTurnSpan> refined;
    };
    // Ties: speaker 1's centre is (1, 0) and speaker 0's is (0, 1), and normalised (1, 1) has the
    // same product with both, so 0 wins. Renumbering by first appearance then turns 1 into 0 and 0
    // into 1, hence 1 in the result. Lengths: (1, 0, 5) normalises over three components, but only
    // the first two meet (1, 0.1), giving about 0.195 against 0.0995 for speaker 1.
    const std::vector<Case> cases = {
        {"short turn moves to the closest centre and the numbers close up",
         {{0, 3000, 0, 900}, {3000, 6000, 1, {}}, {6000, 6800, 2, 100}},
         {Embedding{1, 0}, Embedding{0, 1}, Embedding{0.9F, 0.1F}},
         {{0, 3000, 0, 900}, {3000, 6000, 1, {}}, {6000, 6800, 0, 100}}},
        {"short turn without voice of a speaker without centre is dropped",
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}, {6000, 6400, 2, {}}, {7000, 7400, 0, {}}},
         {Embedding{1, 0}, Embedding{0, 1}, std::nullopt, std::nullopt},
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}, {7000, 7400, 0, {}}}},
        {"an all-zero voice counts as absent",
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}, {6000, 9000, 2, {}}},
         {Embedding{1, 0}, Embedding{0, 1}, Embedding{0, 0}},
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}}},
        {"long turns of a speaker whose voices cancel out go to the closest centre",
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}, {6000, 9000, 1, {}}},
         {Embedding{1, 0}, Embedding{0, 1}, Embedding{0, -1}},
         {{0, 3000, 0, {}}, {3000, 6000, 0, {}}, {6000, 9000, 0, {}}}},
        {"a voiceless long turn of a speaker without centre is dropped",
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}},
         {Embedding{1, 0}, std::nullopt},
         {{0, 3000, 0, {}}}},
        {"ties go to the lower speaker number",
         {{0, 3000, 1, {}}, {3000, 6000, 0, {}}, {6000, 6500, 1, {}}},
         {Embedding{1, 0}, Embedding{0, 1}, Embedding{1, 1}},
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}, {6000, 6500, 1, {}}}},
        {"voices of different lengths meet over the common length",
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}, {6000, 6500, 1, {}}},
         {Embedding{1, 0, 5}, Embedding{0, 1}, Embedding{1, 0.1F}},
         {{0, 3000, 0, {}}, {3000, 6000, 1, {}}, {6000, 6500, 0, {}}}},
        {"no centre leaves the turns as they came",
         {{3000, 6000, 1, {}}, {0, 3000, 0, {}}},
         {std::nullopt, Embedding{0, 0}},
         {{3000, 6000, 1, {}}, {0, 3000, 0, {}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakerTwoPass::refine(c.turns, c.voices), c.refined) << c.name;
    }
}

TEST(SpeakerTwoPassTest, EmbeddingLinesTable) {
    const auto read = SherpaSpeakerIdentificationEngine::parseEmbeddings(
        "0.5 -0.25\n\nn/a\r\n  1e-3\t\n0x1p-2  2");
    EXPECT_EQ(read, (Voices{Embedding{0.5F, -0.25F}, std::nullopt, Embedding{0.001F},
                            Embedding{0.25F, 2.0F}}));
    EXPECT_TRUE(SherpaSpeakerIdentificationEngine::parseEmbeddings("").empty());
    // Each of these fails the whole read, not just its own line: NaN, infinity, 1e39 (beyond float
    // range), a word, uppercase N/A, and a tab between numbers. The error carries the offending
    // line.
    for (const std::string line : {"0.1 nan 0.2", "inf", "1e39", "0.1 abc", "N/A", "0.1\t0.2"}) {
        const auto thrown = testing::thrownSpeakerError<SpeakerVoicesUnreadable>(
            [&] { SherpaSpeakerIdentificationEngine::parseEmbeddings("0 1\n" + line + "\n"); });
        ASSERT_TRUE(thrown) << line;
        EXPECT_EQ(*thrown, SpeakerVoicesUnreadable(0, 0, line));
    }
    const auto notText = testing::thrownSpeakerError<SpeakerVoicesUnreadable>(
        [] { SherpaSpeakerIdentificationEngine::parseEmbeddings("0.1 \xc3"); });
    ASSERT_TRUE(notText);
    EXPECT_EQ(*notText, SpeakerVoicesUnreadable(0, 0, "not UTF-8 text"));
    // The quoted line is cut to 80 characters in the description, and a count mismatch is worded
    // as lines for turns.
    EXPECT_EQ(SpeakerVoicesUnreadable(0, 0, std::string(100, 'x') + " nan").description(),
              "the speaker voices were unreadable: " + std::string(80, 'x'));
    EXPECT_EQ(SpeakerVoicesUnreadable(3, 2, std::nullopt).description(),
              "the speaker voices were unreadable: 2 lines for 3 turns");
}

// Builds a Sherpa engine over a package whose second file has the embedding role only when asked.
// The scripted runner records each run and plays the outcomes queued with plays.
class SpeakerSecondPassTest : public ::testing::Test {
  protected:
    SpeakerSecondPassTest() { InstalledModelPackage::forgetFingerprints(); }
    ~SpeakerSecondPassTest() override { InstalledModelPackage::forgetFingerprints(); }

    SherpaSpeakerIdentificationEngine engine(bool withEmbedding = true) {
        ModelCatalog::Entry entry;
        entry.backendID = std::string(ModelCatalog::speakersBackendID);
        entry.files = {testing::speakerModelFile("segmentation.onnx", FileRole::segmentation),
                       testing::speakerModelFile(
                           "embedding.onnx",
                           withEmbedding ? std::optional(FileRole::embedding) : std::nullopt)};
        entry.speakerClustering = ModelCatalog::SpeakerClustering{1.1, 0.3, 0.5};
        return SherpaSpeakerIdentificationEngine(
            testing::installedSpeakerPackage(scratch / "models", entry), locator, runner,
            16ULL << 30, GpuPolicy::cpuOnly());
    }

    // Four turns: two long ones of speakers 0 and 1, a short one of speaker 1 whose voice is
    // speaker 0's, and one too short to be measured.
    const std::vector<SpeakerTurnSpan> turns = {
        {0, 2500, 0, 700}, {3000, 15000, 1, 800}, {15500, 16200, 1, 900}, {16300, 16700, 0, {}}};
    const std::vector<std::uint8_t> audio = std::vector<std::uint8_t>(20 * 32000, 1);

    testing::ScratchFolder scratch;
    std::shared_ptr<testing::FixedSpeakerLocator> locator =
        std::make_shared<testing::FixedSpeakerLocator>(scratch / "bin");
    std::shared_ptr<testing::ScriptedSpeakerRunner> runner =
        std::make_shared<testing::ScriptedSpeakerRunner>(scratch / "workspaces");
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
};

TEST_F(SpeakerSecondPassTest, WritesTheRangesRunsTheEmbedderAndRefines) {
    auto sherpa = engine();
    runner->plays({0, "1 0\n0 1\n0.9 0.2\n", false});
    const auto refined = sherpa.refine(turns, audio, token);
    ASSERT_EQ(runner->heard.size(), 1U);
    const auto& run = runner->heard[0];
    EXPECT_EQ(run.executable, scratch / "bin" / "kavri-speaker-embed");
    EXPECT_EQ(locator->revisions.back(), "kavri-speaker-embed@v1.13.8");
    const auto model = scratch / "models" /
                       "local_speakers_pyannote-segmentation-3.0-titanet-small" / "embedding.onnx";
    EXPECT_EQ(run.arguments,
              (std::vector<std::string>{"--model=" + model.native(),
                                        "--input=" + (run.workspace / "recording.wav").native(),
                                        "--ranges=" + (run.workspace / "turns.txt").native(),
                                        "--provider=cpu", "--num-threads=4"}));
    // The 12 s turn is cut to 3000–13000, the 0.7 s turn is kept, and the 0.4 s turn is left out,
    // so three embedding lines answer three ranges.
    EXPECT_EQ(run.files.at("turns.txt"), "0 2500\n3000 13000\n15500 16200\n");
    EXPECT_EQ(run.limit, 1800);
    // The 0.7 s turn moves from speaker 1 to speaker 0 because (0.9, 0.2) lies nearer (1, 0). The
    // unmeasured last turn keeps speaker 0, which has a centre.
    EXPECT_EQ(refined, (std::vector<SpeakerTurnSpan>{{0, 2500, 0, 700},
                                                     {3000, 15000, 1, 800},
                                                     {15500, 16200, 0, 900},
                                                     {16300, 16700, 0, {}}}));
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

TEST_F(SpeakerSecondPassTest, OneSpeakerOrOnlyShortTurnsRunNoProgram) {
    auto sherpa = engine();
    const std::vector<SpeakerTurnSpan> oneSpeaker = {{0, 5000, 0, {}}, {6000, 9000, 0, {}}};
    // One speaker, turns all under the 2,000 ms centre minimum (1,999 ms just misses it), and no
    // turns at all each come back unchanged without any program run.
    EXPECT_EQ(sherpa.refine(oneSpeaker, audio, token), oneSpeaker);
    const std::vector<SpeakerTurnSpan> shortTurns = {{0, 1999, 1, {}}, {2000, 3000, 0, {}}};
    EXPECT_EQ(sherpa.refine(shortTurns, audio, token), shortTurns);
    EXPECT_EQ(sherpa.refine({}, audio, token), std::vector<SpeakerTurnSpan>{});
    EXPECT_TRUE(runner->heard.empty());
}

TEST_F(SpeakerSecondPassTest, FailuresOfTheEmbedderThrow) {
    auto sherpa = engine();
    {
        CapturedLog log;
        runner->plays({0, "1 0\n0 1\n", false});
        const auto thrown = testing::thrownSpeakerError<SpeakerVoicesUnreadable>(
            [&] { sherpa.refine(turns, audio, token); });
        ASSERT_TRUE(thrown);
        // Two lines for three measured turns fail with both counts and log the description as a
        // warning.
        EXPECT_EQ(*thrown, SpeakerVoicesUnreadable(3, 2, std::nullopt));
        EXPECT_EQ(
            log.messages(KavriLog::Level::warning),
            std::vector<std::string>{"the speaker voices were unreadable: 2 lines for 3 turns"});
    }
    runner->plays({2, "", false});
    const auto failed =
        testing::thrownSpeakerError<ProgramFailed>([&] { sherpa.refine(turns, audio, token); });
    ASSERT_TRUE(failed);
    // A nonzero exit becomes ProgramFailed naming the speaker voices and exit code 2. A NaN line
    // fails the read, and a missing embedder fails the runtime check; none of these leaves a
    // workspace.
    EXPECT_EQ(*failed, ProgramFailed("speaker voices", 2, false));
    runner->plays({0, "1 0\nnan\nn/a\n", false});
    EXPECT_THROW(sherpa.refine(turns, audio, token), SpeakerVoicesUnreadable);
    locator->missing = {"kavri-speaker-embed"};
    EXPECT_THROW(sherpa.refine(turns, audio, token), BundledRuntimeCheck);
    EXPECT_EQ(runner->leftWorkspaces(), 0U);
}

TEST_F(SpeakerSecondPassTest, RefusesCancelledRunsAndPackagesWithoutEmbedding) {
    auto sherpa = engine();
    token->cancel();
    // A cancelled token, empty audio and a package without an embedding role are all refused
    // before any program starts, as the empty run record shows.
    EXPECT_THROW(sherpa.refine(turns, audio, token), CancellationError);
    token = std::make_shared<TranscriptionCancellation>();
    EXPECT_THROW(sherpa.refine(turns, std::vector<std::uint8_t>{}, token),
                 PrivateBetaOperationError);
    CapturedLog log;
    auto incomplete = engine(false);
    EXPECT_THROW(incomplete.refine(turns, audio, token), SpeakerPackageIncomplete);
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              std::vector<std::string>{
                  "the speaker package local:speakers/pyannote-segmentation-3.0-titanet-small "
                  "names no segmentation or embedding model"});
    EXPECT_TRUE(runner->heard.empty());
}

TEST_F(SpeakerSecondPassTest, TheSpeakerSearchRefinesItsOwnTurns) {
    auto sherpa = engine();
    // The first queued outcome is the diarization output and the second is the embedder's. The
    // search numbers speaker_4 as 0 and speaker_2 as 1, and the refinement then moves the 0.7 s
    // turn to speaker 0.
    runner->plays({0,
                   "0.0 -- 2.5 speaker_4 confidence=0.7\n3.0 -- 15.0 speaker_2 confidence=0.8\n"
                   "15.5 -- 16.2 speaker_2 confidence=0.9\n",
                   false});
    runner->plays({0, "1 0\n0 1\n0.9 0.2\n", false});
    const auto result = sherpa.identifySpeakers(audio, token, {});
    ASSERT_EQ(runner->heard.size(), 2U);
    EXPECT_EQ(runner->heard[1].files.at("turns.txt"), "0 2500\n3000 13000\n15500 16200\n");
    EXPECT_EQ(result.turns, (std::vector<SpeakerTurnSpan>{
                                {0, 2500, 0, 700}, {3000, 15000, 1, 800}, {15500, 16200, 0, 900}}));
}

}  // namespace
}  // namespace kavri
