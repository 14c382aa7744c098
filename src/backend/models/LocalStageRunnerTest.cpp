/*
 * Tests LocalStageRunner against fake engines that the fixture keeps: each helper builds a fresh
 * runner whose transcription registry, notes registry and speaker engine hand back the same shared
 * fakes, so a test first sets a fake's result, state or failure and then calls a helper. Every
 * store and the shared settings live in one scratch folder, so settings saved there change what
 * later runners see. Audio comes from an opener that yields two pieces of 8000 frames. Captured
 * logs check the exact messages of each run, and thrown() turns an expected exception into its
 * error case for comparison.
 */
#include "backend/models/LocalStageRunner.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::localstagerunnertest {
namespace {

using testing::FakeOutlineEngine;
using testing::FakeSpeakerEngine;
using testing::FakeTranscriptionEngine;
using testing::MemoryAudio;
using Segment = PrivateBetaTranscriptSegment;
using Invalid = PrivateBetaOperationError;

// frames of a loud square wave (speech to the level test), or of silence.
std::vector<std::uint8_t> pcm(std::size_t frames, bool loud) {
    // Two zeroed bytes per frame, so silence needs nothing more; 8000 frames give 16000 bytes.
    std::vector<std::uint8_t> bytes(frames * 2, 0);
    if (!loud) return bytes;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // The sign flips every 8 frames: frames 0–7 hold +12000 and frames 8–15 hold −12000, which
        // makes a square wave loud enough to count as speech.
        const std::int16_t sample = (frame / 8) % 2 == 0 ? 12000 : -12000;
        // Little-endian, low byte first: 12000 is 0x2EE0, stored as E0 then 2E.
        bytes[frame * 2] = static_cast<std::uint8_t>(sample & 0xFF);
        bytes[frame * 2 + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
    }
    return bytes;
}

// Each call of the opener builds new audio and, when given a counter, bumps it, so a test can
// prove that a refusal came before the audio was opened.
LocalStageRunner::AudioOpener opener(bool loud, int* opened = nullptr) {
    return [loud, opened] {
        if (opened) ++*opened;
        std::vector<std::uint8_t> first = pcm(8000, loud);
        std::vector<std::uint8_t> second = pcm(8000, loud);
        // Two pieces of 16000 bytes each, with a stated count of 16000 frames; read() therefore
        // gets exactly 32000 bytes, the count the engines are expected to hear.
        return std::make_unique<MemoryAudio>(
            std::vector<std::vector<std::uint8_t>>{std::move(first), std::move(second)}, 16000);
    };
}

// Runs step and reports the case of the Error it throws, so a test can compare cases instead of
// catching the exception itself.
template <typename Error>
std::optional<typename Error::Case> thrown(const std::function<void()>& step) {
    return testing::thrownCase<Error>(step);
}

class LocalStageRunnerTest : public ::testing::Test {
  protected:
    LocalStageRunnerTest()
        : local(std::make_shared<FakeTranscriptionEngine>("local:parakeet")),
          speakerEngine(std::make_shared<FakeSpeakerEngine>("local:speakers/one")),
          notesEngine(std::make_shared<FakeOutlineEngine>("local:outlines/one")) {}

    // Builds a new runner on each call from the fixture's current fakes and folder, so a fake
    // replaced or changed in a test is what the runner uses. withSpeakers false passes a null
    // speaker engine; withNotes false leaves the notes stage empty.
    LocalStageRunner runner(bool withSpeakers = true, bool withNotes = true) const {
        auto engine = local;
        // The registry names local:parakeet and maps that id to a factory that returns the
        // fixture's fake.
        EngineRegistry<TranscriptionEngine> engines(
            "local:parakeet", std::nullopt, nullptr,
            {{"local:parakeet", [engine] { return engine; }}});
        std::optional<StageEngines<OutlineGenerationEngine>> outlines;
        if (withNotes) {
            auto notes = notesEngine;
            outlines = StageEngines<OutlineGenerationEngine>{
                EngineRegistry<OutlineGenerationEngine>(
                    EngineStage::outlines, "local:outlines/one", std::nullopt, nullptr,
                    {{"local:outlines/one", [notes] { return notes; }}}),
                ActiveBackendStore(state.path(), EngineStage::outlines)};
        }
        // The transcription store shares the scratch folder with the notes store; this constructor
        // also puts the speaker store there.
        return LocalStageRunner(std::move(engines),
                                ActiveBackendStore(state.path(), EngineStage::transcription),
                                withSpeakers ? speakerEngine : nullptr, std::move(outlines));
    }

    // 1000 ms is the length of the opener's 16000 frames at 16 kHz, so the runner's length check
    // passes.
    TranscriptionEngineResult transcribe(std::string_view locale = "da-DK",
                                         std::optional<TranscriptProvenance> expecting = {},
                                         int* opened = nullptr) const {
        return runner().transcribe(locale, 1000, expecting, token, nullptr, opener(true, opened));
    }

    SpeakerIdentificationResult identify(SpeakerPass pass = SpeakerPass::core) const {
        return runner().identifySpeakers(1000, std::nullopt, pass, token, nullptr, opener(true));
    }

    // Each text becomes an OutlineLine with only its text set; the notes are asked for in "da"
    // with the fixture's run.
    GeneratedOutline notes(const std::vector<std::string>& texts,
                           std::optional<OutlineProvenance> expecting = {},
                           bool withNotes = true) const {
        std::vector<OutlineLine> lines;
        for (const auto& text : texts) {
            OutlineLine line;
            line.text = text;
            lines.push_back(line);
        }
        return runner(true, withNotes)
            .writeOutline(lines, notesFixtures::run(), "da", expecting, token, nullptr);
    }

    // One folder per test holds every stage store and the shared settings, so saved choices do not
    // leak between tests.
    testing::ScratchFolder state;
    std::shared_ptr<FakeTranscriptionEngine> local;
    std::shared_ptr<FakeSpeakerEngine> speakerEngine;
    std::shared_ptr<FakeOutlineEngine> notesEngine;
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
};

TEST_F(LocalStageRunnerTest, SilenceRunsNoEngine) {
    testing::CapturedLog log;
    const auto result =
        runner().transcribe("auto", 1000, std::nullopt, token, nullptr, opener(false));
    // Silent audio never runs the engine: the result holds the engine's silent provenance, module
    // "none", no device and no lines.
    EXPECT_EQ(local->runs, 0);
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(result.provenance, local->silentProvenance());
    EXPECT_EQ(result.module, "none");
    EXPECT_EQ(result.device, std::nullopt);
    EXPECT_TRUE(result.languageRuns.empty());
    EXPECT_EQ(
        log.messages(KavriLog::Level::info),
        std::vector<std::string>{"transcription with local:parakeet: no speech, no engine runs"});
}

TEST_F(LocalStageRunnerTest, TranscribeKeepsLinesWithWordsAndLogsTheRun) {
    testing::CapturedLog log;
    // The result names a backend id other than the registry's, as if the engine routed the job;
    // the log must then name both ids.
    TranscriptProvenance routed = local->own;
    routed.backendID = "local:nvidia/parakeet-tdt-0.6b-v2";
    local->result = TranscriptionEngineResult{
        .segments = {Segment(0, 400, "Hej med dig", {}), Segment(400, 600, "...", {}),
                     Segment(700, 1200, "ja", {})},
        .provenance = routed,
        .device = TranscriptionEngineDevice::gpu,
        .module = "bundled",
        .languageRuns = {}};
    // Overrides produced so that any local: provenance counts as this engine's, which lets the
    // routed provenance pass the runner's ownership check.
    struct RoutedEngine : FakeTranscriptionEngine {
        using FakeTranscriptionEngine::FakeTranscriptionEngine;
        bool produced(const TranscriptProvenance& provenance) const override {
            return provenance.backendID.starts_with("local:");
        }
    };
    auto routing = std::make_shared<RoutedEngine>("local:parakeet");
    routing->result = local->result;
    // Replacing local is enough, because runner() reads the field anew on each call.
    local = routing;
    const auto result = transcribe("DA-dk");
    // The locale "DA-dk" reaches the engine as "da": lowercased, with the region dropped.
    EXPECT_EQ(local->heardLanguage, "da");
    // 32000 bytes: two pieces of 8000 frames at two bytes each.
    EXPECT_EQ(local->heardBytes, 32000u);
    // The "..." line holds no letter, mark or digit and is dropped, leaving 2 lines and 4 words (3
    // plus 1) for the log.
    EXPECT_EQ(result.segments, (std::vector<Segment>{Segment(0, 400, "Hej med dig", {}),
                                                     Segment(700, 1200, "ja", {})}));
    EXPECT_EQ(result.provenance, routed);
    EXPECT_EQ(result.module, "bundled");
    const auto infos = log.messages(KavriLog::Level::info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(
        infos[0].starts_with("transcription with local:nvidia/parakeet-tdt-0.6b-v2 (routed "
                             "by local:parakeet) done in "));
    EXPECT_TRUE(infos[0].ends_with(" ms on gpu: 2 lines, 4 words"));
}

TEST_F(LocalStageRunnerTest, TranscribeRefusals) {
    local->result = TranscriptionEngineResult{.segments = {Segment(0, 400, "hej", {})},
                                              .provenance = local->own,
                                              .device = std::nullopt,
                                              .module = "openrouter",
                                              .languageRuns = {}};
    int opened = 0;
    testing::CapturedLog log;
    // An unknown language is refused before the audio is opened, so opened stays 0.
    EXPECT_EQ(thrown<CompanionBackendError>([&] { transcribe("xx-DK", {}, &opened); }),
              CompanionBackendError::Case::languageNotTranscribed);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(log.messages(KavriLog::Level::info),
              std::vector<std::string>{
                  "transcription: the recording's language xx-DK has no route on this computer"});

    TranscriptProvenance other = local->own;
    // A provenance that differs only in the model hash is not the expected engine, and it too is
    // refused before any audio is opened.
    other.modelSHA256 = std::string(64, 'b');
    EXPECT_EQ(thrown<Invalid>([&] { transcribe("da", other, &opened); }),
              Invalid::Case::invalidValue);
    EXPECT_EQ(opened, 0);
    // Expecting the engine's own provenance passes, and "auto" reaches the engine unchanged.
    EXPECT_NO_THROW(transcribe("auto", local->own));
    EXPECT_EQ(local->heardLanguage, "auto");

    local->result->provenance = other;  // not what this engine produces
    // The result's provenance is no longer what this engine produces, so the runner refuses the
    // result.
    EXPECT_EQ(thrown<Invalid>([&] { transcribe(); }), Invalid::Case::invalidValue);

    // A not-installed engine surfaces as transcriptionBackendUnavailable.
    local->state = TranscriptionEngineAvailability::notInstalled;
    EXPECT_EQ(thrown<CompanionBackendError>([&] { transcribe(); }),
              CompanionBackendError::Case::transcriptionBackendUnavailable);

    EXPECT_EQ(thrown<CompanionBackendError>([&] { runner(false).speakerProvenance(); }),
              CompanionBackendError::Case::speakerIdentificationUnavailable);
}

TEST_F(LocalStageRunnerTest, SegmentChecks) {
    const auto check = [](std::vector<Segment> segments) {
        return LocalStageRunner::validateSegments(segments, 10000);
    };
    // Overlaps up to 500 ms move the line to the previous end, words with it.
    EXPECT_EQ(check({Segment(0, 1000, "a b", {0, 500}), Segment(500, 2000, "c d", {500, 1500})}),
              (std::vector<Segment>{Segment(0, 1000, "a b", {0, 500}),
                                    Segment(1000, 2000, "c d", {1000, 1500})}));
    // A line ending at 12000 ms in 10000 ms of audio is kept, because it falls within the 2000 ms
    // end slack.
    EXPECT_EQ(check({Segment(0, 12000, "a", {})}).size(), 1u);
    EXPECT_TRUE(check({}).empty());

    struct Row {
        const char* name;
        std::vector<Segment> segments;
        const char* warning;
    };
    // Each row is refused with exactly one warning. 499 starts 501 ms before 1000, one past the
    // repair limit. 900 lies within 500 ms, but the line ends at 1000, no later than the previous
    // end, so moving it cannot help. 12001 passes 10000 plus 2000. In the last row, 0 starts 6000
    // ms before 6000.
    const std::vector<Row> rows = {
        {"overlap 501",
         {Segment(0, 1000, "a", {}), Segment(499, 2000, "b", {})},
         "line 2 of 2 starts 501 ms before the line before it ended: the transcript is out of "
         "order"},
        {"overlap ending first",
         {Segment(0, 1000, "a", {}), Segment(900, 1000, "b", {})},
         "line 2 of 2 starts 100 ms before the line before it ended: the transcript is out of "
         "order"},
        {"past the end",
         {Segment(0, 1000, "a", {}), Segment(1000, 12001, "b", {})},
         "line 2 of 2 ends 12001 ms, past the audio's end"},
        {"out of order",
         {Segment(5000, 6000, "a", {}), Segment(0, 1000, "b", {}), Segment(6000, 7000, "c", {})},
         "line 2 of 3 starts 6000 ms before the line before it ended: the transcript is out of "
         "order"},
    };
    for (const auto& row : rows) {
        testing::CapturedLog log;
        EXPECT_EQ(thrown<Invalid>([&] { check(row.segments); }), Invalid::Case::invalidValue)
            << row.name;
        EXPECT_EQ(log.messages(KavriLog::Level::warning), std::vector<std::string>{row.warning})
            << row.name;
    }

    // 16384 one-millisecond lines inside 20000 ms is the most that is accepted. One line more is
    // refused by count alone, with no log line, unlike the refusals above.
    std::vector<Segment> many;
    for (int index = 0; index < 16384; ++index)
        many.emplace_back(index, index + 1, "a", std::vector<std::int64_t>{});
    EXPECT_EQ(LocalStageRunner::validateSegments(many, 20000).size(), 16384u);
    many.emplace_back(16384, 16385, "a", std::vector<std::int64_t>{});
    testing::CapturedLog log;
    EXPECT_EQ(thrown<Invalid>([&] { LocalStageRunner::validateSegments(many, 20000); }),
              Invalid::Case::invalidValue);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalStageRunnerTest, SpeakerTurnChecksAndRun) {
    // Each turn ends at 3000 in 1000 ms of audio, exactly the duration plus the 2000 ms slack, and
    // equal starts are allowed; 32768 of them is the limit.
    std::vector<SpeakerTurnSpan> turns(32768, SpeakerTurnSpan(0, 3000, 0, std::nullopt));
    EXPECT_NO_THROW(LocalStageRunner::validateTurns(turns, 1000));
    turns.emplace_back(0, 10, 1, std::nullopt);
    EXPECT_EQ(thrown<Invalid>([&] { LocalStageRunner::validateTurns(turns, 1000); }),
              Invalid::Case::invalidValue);
    // 3001 passes the slack by 1 ms.
    const std::vector<SpeakerTurnSpan> late = {SpeakerTurnSpan(0, 3001, 0, std::nullopt)};
    EXPECT_THROW(LocalStageRunner::validateTurns(late, 1000), Invalid);
    // A start of 499 after a start of 500 goes backwards. Overlapping ends are allowed, as the run
    // below shows.
    const std::vector<SpeakerTurnSpan> backwards = {SpeakerTurnSpan(500, 900, 0, std::nullopt),
                                                    SpeakerTurnSpan(499, 900, 1, std::nullopt)};
    EXPECT_THROW(LocalStageRunner::validateTurns(backwards, 1000), Invalid);

    testing::CapturedLog log;
    // Turns of two speakers that both start at 0 and overlap pass the check and come back
    // unchanged.
    speakerEngine->turns = {SpeakerTurnSpan(0, 600, 0, std::nullopt),
                            SpeakerTurnSpan(0, 900, 1, std::nullopt)};
    EXPECT_EQ(identify().turns, speakerEngine->turns);
    EXPECT_EQ(speakerEngine->heardBytes, 32000u);
    const auto infos = log.messages(KavriLog::Level::info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].starts_with("speakers with local:speakers/one done in "));
    EXPECT_TRUE(infos[0].ends_with(" ms elsewhere: 2 turns"));

    // A result whose embedding hash differs from the engine's own provenance is refused.
    speakerEngine->resultProvenance = speakerEngine->own;
    speakerEngine->resultProvenance->embeddingSHA256 = std::string(64, 'c');
    EXPECT_THROW(identify(), Invalid);
    EXPECT_EQ(thrown<CompanionBackendError>([&] {
                  runner(false).identifySpeakers(1000, std::nullopt, SpeakerPass::core, token,
                                                 nullptr, opener(true));
              }),
              CompanionBackendError::Case::speakerIdentificationUnavailable);
}

TEST_F(LocalStageRunnerTest, NotesRefusalsAndRuns) {
    testing::CapturedLog log;
    // Three wordless inputs: no lines, blank lines, and one line the runner finds without words.
    // Each is refused before the engine runs.
    for (const auto& blank :
         std::vector<std::vector<std::string>>{{}, {" \t", ""}, {"\xC2\xA0\xE3\x80\x80"}}) {
        EXPECT_EQ(thrown<Invalid>([&] { notes(blank); }), Invalid::Case::invalidValue);
    }
    // The second refusal logs its line count of 2 and that the engine matched what was recorded.
    EXPECT_EQ(log.messages(KavriLog::Level::error)[1],
              "notes with local:outlines/one refused: 2 lines, engine as recorded true");
    OutlineProvenance other = notesEngine->own;
    other.engineRevision = "rev-2";
    // A different engine revision is refused and logged as not matching. None of these refusals
    // ran the engine.
    EXPECT_EQ(thrown<Invalid>([&] { notes({"hej"}, other); }), Invalid::Case::invalidValue);
    EXPECT_EQ(log.messages(KavriLog::Level::error).back(),
              "notes with local:outlines/one refused: 1 lines, engine as recorded false");
    EXPECT_EQ(notesEngine->runs, 0);

    log.clear();
    // The fake's markdown "## Summary\nDone." is 10 + 1 + 5 = 16 characters, the count the
    // finishing log line reports.
    EXPECT_EQ(notes({"\n"}, notesEngine->own).markdown, "## Summary\nDone.");
    const auto infos = log.messages(KavriLog::Level::info);
    ASSERT_EQ(infos.size(), 2u);
    // The begin line gives the line count, the run's format and the first 12 characters of the
    // prompt hash.
    EXPECT_EQ(infos[0], "notes with local:outlines/one begin: 1 lines, kavri.meeting, prompt " +
                            notesFixtures::run().promptSHA256().substr(0, 12));
    EXPECT_TRUE(infos[1].ends_with(" ms elsewhere (" + std::string(OutlinePrompt::version) +
                                   "): 16 characters"));

    log.clear();
    // An engine failure passes on unchanged and is logged once as failed.
    notesEngine->failure = std::make_exception_ptr(std::runtime_error("engine broke"));
    EXPECT_THROW(notes({"hej"}), std::runtime_error);
    ASSERT_EQ(log.messages(KavriLog::Level::error).size(), 1u);
    EXPECT_TRUE(log.messages(KavriLog::Level::error)[0].starts_with(
        "notes with local:outlines/one failed after "));
    // When the run is cancelled while the engine works, the same error still passes on, but the
    // log records it at info level as stopped instead of failed.
    notesEngine->cancelWhileRunning = true;
    EXPECT_THROW(notes({"hej"}), std::runtime_error);
    EXPECT_TRUE(log.messages(KavriLog::Level::info)
                    .back()
                    .starts_with("notes with local:outlines/one stopped after "));

    log.clear();
    // Without notes engines the call logs one error and throws outlineGenerationUnavailable.
    EXPECT_EQ(thrown<CompanionBackendError>([&] { notes({"hej"}, {}, false); }),
              CompanionBackendError::Case::outlineGenerationUnavailable);
    ASSERT_EQ(log.messages(KavriLog::Level::error).size(), 1u);
    EXPECT_TRUE(log.messages(KavriLog::Level::error)[0].starts_with("no notes engine is chosen: "));
    // A failed engine state is reported as outlineModelNotInstalled, with its own error line.
    notesEngine->state = TranscriptionEngineAvailability::failed;
    EXPECT_EQ(thrown<CompanionBackendError>([&] { notes({"hej"}); }),
              CompanionBackendError::Case::outlineModelNotInstalled);
    EXPECT_EQ(log.messages(KavriLog::Level::error).back(),
              "notes with local:outlines/one: the engine is not installed");
}

TEST_F(LocalStageRunnerTest, ReadingTheAudio) {
    const auto readOf = [](std::vector<std::vector<std::uint8_t>> pieces, std::int64_t frames,
                           int* reads = nullptr) {
        MemoryAudio audio(std::move(pieces), frames);
        try {
            const auto bytes = LocalStageRunner::read(audio);
            if (reads) *reads = audio.reads;
            return static_cast<std::int64_t>(bytes.size());
        } catch (const Invalid&) {
            if (reads) *reads = audio.reads;
            return std::int64_t{-1};
        }
    };
    // Pieces of 2 and 4 bytes make the 6 bytes of 3 frames.
    EXPECT_EQ(readOf({{1, 2}, {3, 4, 5, 6}}, 3), 6);
    EXPECT_EQ(readOf({}, 0), 0);
    // 5 bytes for 3 frames is one byte short, so the read is refused.
    EXPECT_EQ(readOf({{1, 2}, {3, 4, 5}}, 3), -1);
    int reads = 0;
    // The first 4-byte piece already passes the 2 bytes of 1 frame, so only one read happens.
    EXPECT_EQ(readOf({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}, 1, &reads), -1);
    EXPECT_EQ(reads, 1);  // reading stops once the pieces pass the stated length
    // Stated counts that no recording reaches are refused before any memory is taken.
    EXPECT_EQ(readOf({{1, 2}}, -1, &reads), -1);
    EXPECT_EQ(reads, 0);
    // Both the count one above maximumFrames and the largest int64, whose byte count (twice the
    // frames) would not fit an int64, are refused without any read.
    EXPECT_EQ(readOf({{1, 2}}, LocalStageRunner::maximumFrames + 1, &reads), -1);
    EXPECT_EQ(readOf({{1, 2}}, std::numeric_limits<std::int64_t>::max(), &reads), -1);
    EXPECT_EQ(reads, 0);
}

TEST_F(LocalStageRunnerTest, ProvenanceQueriesFollowTheSharedSettings) {
    // With no saved settings, each query returns the active engine's own provenance.
    EXPECT_EQ(runner().transcriptionProvenance(), local->own);
    EXPECT_EQ(runner().speakerProvenance(), speakerEngine->own);
    EXPECT_EQ(runner().outlineProvenance(), notesEngine->own);
    // Saving settings that put transcription and speakers on OpenRouter makes their local engines
    // refused, while outlines stay on this computer.
    SharedOpenRouterSettings({{"transcription", PrivateBetaStageBackend::openRouter},
                              {"speakers", PrivateBetaStageBackend::openRouter},
                              {"outlines", PrivateBetaStageBackend::computer}},
                             {}, std::nullopt, UtcMilliseconds{})
        .save(state.path());
    EXPECT_EQ(thrown<CompanionBackendError>([&] { runner().transcriptionProvenance(); }),
              CompanionBackendError::Case::openRouterUnavailable);
    EXPECT_EQ(thrown<CompanionBackendError>([&] { runner().speakerProvenance(); }),
              CompanionBackendError::Case::openRouterUnavailable);
    EXPECT_EQ(runner().outlineProvenance(), notesEngine->own);
    // Without notes engines the outline query fails even though the settings keep outlines on this
    // computer.
    EXPECT_EQ(thrown<CompanionBackendError>([&] { runner(true, false).outlineProvenance(); }),
              CompanionBackendError::Case::outlineGenerationUnavailable);
}

}  // namespace
}  // namespace kavri::localstagerunnertest
