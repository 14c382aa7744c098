/*
 * Tests the three cloud engines against a fake transport that replays scripted replies and records
 * each call's cancellation token. The fixture collects every progress report that gets through as
 * a (completed, total) pair, and helpers build the JSON answers the rules read: transcription
 * answers with segments and a language, and word lists with speakers. The cases cover provenance
 * and slugs, ids refused per stage, availability driven by the key, failure codes, language hints
 * and runs over several windows, input refused before sending, errors passing through unchanged,
 * speaker numbering and checks, notes passing through, the progress filter and token forwarding.
 */
#include "inference/engines/OpenRouterEngines.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SpeakerPassUnsupported.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "rules/notes/NotesFixtures.hpp"
#include "rules/openrouter/ScriptedSending.hpp"

namespace kavri::openrouterenginestest {

using testing::ScriptedSending;
using Error = OpenRouterTranscriptionError;

// A transport over a scripted sender that notes the token of each call.
class FakeOpenRouterTransport : public OpenRouterTranscriptionTransport {
  public:
    // Availability reads this on every call, so flipping it changes all engines built on this
    // transport.
    bool stored = true;
    // Supplies each reply or throw the tests add, and keeps the sent request bodies in bodies for
    // inspection.
    ScriptedSending script;
    // Gets one entry per send, so a test can check that every request carried the caller's own
    // token.
    std::vector<std::shared_ptr<TranscriptionCancellation>> tokens;

    bool keyStored() override { return stored; }
    OpenRouterTranscriptionResponse send(
        const std::string& requestBody,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) override {
        tokens.push_back(cancellation);
        return script.send(requestBody);
    }
};

// Zero-filled; only the length matters. As the auto test shows, the length decides how many
// windows are sent.
std::vector<std::uint8_t> silence(std::size_t bytes) {
    return std::vector<std::uint8_t>(bytes);
}

// The segment list and the language are spliced in without escaping, so callers pass plain words
// only.
std::string verbose(const std::string& segments, const std::string& language) {
    return "{\"segments\":[" + segments + "],\"language\":\"" + language + "\"}";
}

// std::to_string prints six decimals, so 0 becomes "0.000000", which is still a valid JSON number.
std::string segmentJson(double start, double end, const std::string& text) {
    return "{\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) +
           ",\"text\":\"" + text + "\"}";
}

class OpenRouterEnginesTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeOpenRouterTransport> transport =
        std::make_shared<FakeOpenRouterTransport>();
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    // Records completed and total for each report the progress filter lets through; refused
    // reports never arrive here.
    EngineProgressCallback progress = [this](const EngineProgress& report) {
        reports.emplace_back(report.completed(), report.total());
    };
};

TEST_F(OpenRouterEnginesTest, ProvenanceNamesTheBackendIdDigestNotAModelFile) {
    const std::string id = "openrouter:openai/whisper-large-v3";
    const OpenRouterTranscriptionEngine transcription(id, transport);
    EXPECT_EQ(transcription.slug(), "openai/whisper-large-v3");
    const auto provenance = transcription.provenance();
    EXPECT_EQ(provenance.backendID, id);
    EXPECT_EQ(provenance.engineRevision, "openrouter-audio-transcriptions-v1");
    // The slug's '/' became '-' in the model identity.
    EXPECT_EQ(provenance.modelIdentity, "openai-whisper-large-v3");
    // The "model" digest is the digest of the id text, because no model file is involved.
    EXPECT_EQ(provenance.modelSHA256, lowerHex(Sha256::digest(id)));
    EXPECT_EQ(provenance.modelSHA256.size(), 64u);
    EXPECT_TRUE(transcription.produced(provenance));
    EXPECT_EQ(transcription.silentProvenance(), provenance);

    const OpenRouterSpeakerIdentificationEngine speakers("openrouter:microsoft/mai-transcribe-2",
                                                         transport);
    // The speaker engine stores the same id digest in both hash fields.
    EXPECT_EQ(speakers.provenance().segmentationSHA256, speakers.provenance().embeddingSHA256);
    EXPECT_EQ(speakers.provenance().engineRevision, "openrouter-audio-transcriptions-v1");
    EXPECT_TRUE(speakers.produced(speakers.provenance().adding(SpeakerPassModule::refined)));

    const OpenRouterOutlineEngine notes("openrouter:anthropic/claude-haiku-5.5", transport);
    EXPECT_EQ(notes.provenance().modelIdentity, "anthropic-claude-haiku-5.5");
    EXPECT_EQ(notes.provenance().engineRevision, "openrouter-chat-completions-v2");
    EXPECT_EQ(OpenRouterOutlineEngine::models(), OpenRouterOutlineRules::models());

    // The slug given by the registry is taken as it is.
    EXPECT_EQ(
        OpenRouterOutlineEngine("openrouter:a/b", "c/d", transport).provenance().modelIdentity,
        "c-d");
}

TEST_F(OpenRouterEnginesTest, AnIdWithoutASlugIsRefusedWithTheStagesError) {
    using Case = CompanionBackendError::Case;
    // These are a non-cloud prefix, an empty slug, a slug with a space, a 257-character slug and
    // the prefix in other case. Each must be refused by all three constructors, each with its own
    // stage's case.
    const std::vector<std::string> ids = {"local:parakeet", "openrouter:", "openrouter:a b",
                                          "openrouter:" + std::string(257, 'a'), "OpenRouter:a/b"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(kavri::testing::thrownCase<CompanionBackendError>(
                      [&] { OpenRouterTranscriptionEngine(id, transport); }),
                  Case::unknownTranscriptionBackend);
        EXPECT_EQ(kavri::testing::thrownCase<CompanionBackendError>(
                      [&] { OpenRouterSpeakerIdentificationEngine(id, transport); }),
                  Case::speakerIdentificationUnavailable);
        EXPECT_EQ(kavri::testing::thrownCase<CompanionBackendError>(
                      [&] { OpenRouterOutlineEngine(id, transport); }),
                  Case::outlineGenerationUnavailable);
    }
}

TEST_F(OpenRouterEnginesTest, AvailabilityFollowsTheStoredKey) {
    const OpenRouterTranscriptionEngine transcription("openrouter:a/b", transport);
    const OpenRouterSpeakerIdentificationEngine speakers("openrouter:a/b", transport);
    const OpenRouterOutlineEngine notes("openrouter:a/b", transport);
    EXPECT_EQ(transcription.availability(), TranscriptionEngineAvailability::installed);
    // One transport is shared by all three engines, so this single flag change must reach each of
    // them.
    transport->stored = false;
    EXPECT_EQ(transcription.availability(), TranscriptionEngineAvailability::notInstalled);
    EXPECT_EQ(speakers.availability(), TranscriptionEngineAvailability::notInstalled);
    EXPECT_EQ(notes.availability(), TranscriptionEngineAvailability::notInstalled);
    // Any exception other than OpenRouterTranscriptionError would escape this catch and fail the
    // test.
    for (const auto& error : {transcription.unavailableError(), speakers.unavailableError(),
                              notes.unavailableError()}) {
        try {
            std::rethrow_exception(error);
        } catch (const Error& missing) {
            EXPECT_EQ(missing.kind(), Error::Case::keyMissing);
            EXPECT_EQ(missing.stageFailureCode(), "openrouter_key_missing");
        }
    }
}

TEST_F(OpenRouterEnginesTest, FailureCodesAreTheErrorsOwnTexts) {
    // Each code is "openrouter_" followed by the case name in snake case, for example noCredit
    // gives "openrouter_no_credit".
    const std::vector<std::pair<Error::Case, std::string>> table = {
        {Error::Case::keyMissing, "openrouter_key_missing"},
        {Error::Case::keyRejected, "openrouter_key_rejected"},
        {Error::Case::requestFailed, "openrouter_request_failed"},
        {Error::Case::cancelled, "openrouter_cancelled"},
        {Error::Case::recordingTooLong, "openrouter_recording_too_long"},
        {Error::Case::requestRefused, "openrouter_request_refused"},
        {Error::Case::noCredit, "openrouter_no_credit"},
        {Error::Case::noEndpoint, "openrouter_no_endpoint"}};
    for (const auto& [kind, code] : table) {
        // The code is read through a StageFailureCoded reference, the way a caller that knows only
        // the base type sees it.
        const StageFailureCoded& coded = Error(kind);
        EXPECT_EQ(coded.stageFailureCode(), code);
    }
}

TEST_F(OpenRouterEnginesTest, AutoSendsNoHintAndRecordsARunPerWindowWithSegments) {
    // Three windows: the second gives no segments, the third a language that is not admitted.
    transport->script.add(ScriptedSending::reply(200, verbose(segmentJson(0, 1, "hej"), "danish")));
    transport->script.add(ScriptedSending::reply(200, verbose("", "english")));
    transport->script.add(ScriptedSending::reply(200, verbose(segmentJson(0, 1, "hi"), "en_1")));
    OpenRouterTranscriptionEngine engine("openrouter:openai/whisper-large-v3", transport);
    // Two 960 000-byte windows plus 3 200 bytes make three requests. Each 960 000-byte window
    // covers 30 000 ms here, as the run's end and the second segment's start show.
    const auto audio = silence(2 * 960'000 + 3'200);
    const auto result = engine.transcribe(audio, "auto", token, progress);

    ASSERT_EQ(transport->script.bodies.size(), 3u);
    // Under "auto" the body carries no language key at all, not an empty one.
    EXPECT_FALSE(Json::parse(transport->script.bodies[0]).contains("language"));
    for (const auto& sent : transport->tokens) EXPECT_EQ(sent, token);
    // Window 2 gave no segments, so two remain: window 1's at 0, and window 3's, shifted by its
    // window start to 60 000 ms.
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[1].startMilliseconds(), 60'000);
    ASSERT_EQ(result.languageRuns.size(), 1u);
    EXPECT_EQ(result.languageRuns[0].language(), "danish");
    EXPECT_EQ(result.languageRuns[0].startMilliseconds(), 0);
    EXPECT_EQ(result.languageRuns[0].endMilliseconds(), 30'000);
    EXPECT_EQ(result.device, std::nullopt);
    EXPECT_EQ(result.module, "openrouter");
    EXPECT_EQ(result.provenance, engine.provenance());
    // One report comes before any request and one after each of the three windows.
    EXPECT_EQ(reports,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(OpenRouterEnginesTest, AnAcceptedLanguageIsSentAndRecordsNoRuns) {
    transport->script.add(ScriptedSending::reply(200, verbose(segmentJson(0, 1, "hej"), "danish")));
    OpenRouterTranscriptionEngine engine("openrouter:openai/whisper-large-v3", transport);
    // 32 000 bytes make a single request, and the empty callback means no reports are kept.
    const auto result = engine.transcribe(silence(32'000), "da", token, {});
    EXPECT_EQ(Json::parse(transport->script.bodies.at(0)).at("language"), "da");
    EXPECT_EQ(result.segments.size(), 1u);
    // Runs are recorded only under "auto", even though the service named a language here.
    EXPECT_TRUE(result.languageRuns.empty());
}

TEST_F(OpenRouterEnginesTest, RefusedInputSendsNothing) {
    OpenRouterTranscriptionEngine engine("openrouter:openai/whisper-large-v3", transport);
    // "xx" is refused by the catalog; that check comes before the audio is looked at.
    EXPECT_EQ(kavri::testing::thrownCase<CompanionBackendError>(
                  [&] { engine.transcribe(silence(32), "xx", token, {}); }),
              CompanionBackendError::Case::languageNotTranscribed);
    // Empty audio and three bytes both fail the audio check, which comes before any request is
    // sent.
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{3}}) {
        EXPECT_EQ(kavri::testing::thrownCase<PrivateBetaOperationError>(
                      [&] { engine.transcribe(silence(bytes), "auto", token, {}); }),
                  PrivateBetaOperationError::Case::invalidValue);
    }
    OpenRouterSpeakerIdentificationEngine speakers("openrouter:a/b", transport);
    EXPECT_EQ(kavri::testing::thrownCase<PrivateBetaOperationError>(
                  [&] { speakers.identifySpeakers(silence(1), token, {}); }),
              PrivateBetaOperationError::Case::invalidValue);
    // No refusal above reached the transport, so no body was ever sent.
    EXPECT_TRUE(transport->script.bodies.empty());
}

TEST_F(OpenRouterEnginesTest, TransportErrorsPassUnchangedAndEarlierWindowsAreDropped) {
    transport->script.add(ScriptedSending::reply(200, verbose(segmentJson(0, 1, "a"), "en")));
    // The second window's send throws cancelled. The engine lets it through unchanged, and the
    // first window's segment is lost with the discarded result.
    transport->script.add(ScriptedSending::throwing(Error(Error::Case::cancelled)));
    OpenRouterTranscriptionEngine engine("openrouter:openai/whisper-large-v3", transport);
    EXPECT_EQ(kavri::testing::thrownCase<Error>(
                  [&] { engine.transcribe(silence(960'000 + 32), "auto", token, {}); }),
              Error::Case::cancelled);
}

std::string speakerAnswer(const std::string& words) {
    return "{\"words\":[" + words + "]}";
}
std::string speakerWord(double start, double end, const std::string& speaker) {
    // The speaker goes in unquoted as a JSON number, so negative values reach the engine's own
    // check.
    return "{\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) +
           ",\"speaker\":" + speaker + ",\"word\":\"w\"}";
}

TEST_F(OpenRouterEnginesTest, SpeakerTurnsAreNumberedInOrderOfAppearance) {
    // Speakers 7, 2, 7 must come back as 0, 1, 0 by first appearance, and the 4-second start
    // becomes 4 000 ms.
    transport->script.add(ScriptedSending::reply(
        200, speakerAnswer(speakerWord(0, 1, "7") + "," + speakerWord(4, 5, "2") + "," +
                           speakerWord(8, 9, "7"))));
    OpenRouterSpeakerIdentificationEngine engine("openrouter:microsoft/mai-transcribe-2",
                                                 transport);
    // 320 000 bytes make one request, so progress goes from 0 of 1 to 1 of 1.
    const auto result = engine.identifySpeakers(silence(320'000), token, progress);
    ASSERT_EQ(result.turns.size(), 3u);
    EXPECT_EQ(result.turns[0].speaker(), 0);
    EXPECT_EQ(result.turns[1].speaker(), 1);
    EXPECT_EQ(result.turns[2].speaker(), 0);
    EXPECT_EQ(result.turns[1].startMilliseconds(), 4'000);
    EXPECT_EQ(result.turns[0].confidenceThousandths(), std::nullopt);
    EXPECT_EQ(result.device, std::nullopt);
    EXPECT_EQ(result.provenance, engine.provenance());
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}}));
}

TEST_F(OpenRouterEnginesTest, AnImpossibleSpeakerTurnFailsTheIdentification) {
    // The rules' reader already drops words that end where they start.
    const std::vector<std::string> words = {speakerWord(0, 1, "64"), speakerWord(0, 1, "-1")};
    for (const auto& word : words) {
        SCOPED_TRACE(word);
        // A fresh transport for each case, scripted with exactly one reply.
        auto sending = std::make_shared<FakeOpenRouterTransport>();
        sending->script.add(ScriptedSending::reply(200, speakerAnswer(word)));
        OpenRouterSpeakerIdentificationEngine engine("openrouter:a/b", sending);
        EXPECT_EQ(kavri::testing::thrownCase<PrivateBetaOperationError>(
                      [&] { engine.identifySpeakers(silence(320'000), token, {}); }),
                  PrivateBetaOperationError::Case::invalidValue);
    }
}

TEST_F(OpenRouterEnginesTest, OnlyTheCoreSpeakerPassIsOffered) {
    OpenRouterSpeakerIdentificationEngine engine("openrouter:a/b", transport);
    // This pass overload is inherited from the base class through the header's using-declaration.
    // It refuses both passes with SpeakerPassUnsupported, naming the pass and the backend id, and
    // sends nothing.
    for (const SpeakerPass pass : {SpeakerPass::refined, SpeakerPass::noiseRemoved}) {
        try {
            engine.identifySpeakers(silence(32), pass, token, {});
            ADD_FAILURE() << "no error";
        } catch (const SpeakerPassUnsupported& error) {
            EXPECT_EQ(error, SpeakerPassUnsupported(pass, "openrouter:a/b"));
        }
    }
    EXPECT_TRUE(transport->script.bodies.empty());
}

TEST_F(OpenRouterEnginesTest, NotesComeFromTheRulesUnchanged) {
    const std::string notes = "# Title\n## Summary\n- it began";
    transport->script.add(ScriptedSending::reply(
        200, Json{{"choices", {{{"message", {{"content", notes}}}, {"finish_reason", "stop"}}}}}
                 .dump()));
    OpenRouterOutlineEngine engine("openrouter:anthropic/claude-haiku-5.5", transport);
    const std::vector<OutlineLine> lines{{1, "S0", "it began", 0, 1000}};
    const auto outline =
        engine.generate(lines, notesFixtures::run({"## Summary"}), "en", token, progress);
    EXPECT_EQ(outline.markdown, notes);
    // The request names the slug itself with its '/' kept, not the hyphenated model identity.
    EXPECT_EQ(Json::parse(transport->script.bodies.at(0)).at("model"),
              "anthropic/claude-haiku-5.5");
    // Only the final report is checked: 1 of 1 once the single request has finished.
    EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::int64_t>{1, 1}));
}

TEST_F(OpenRouterEnginesTest, OnlyReportsThatMakeAProgressRecordArePassedOn) {
    const auto filter = openRouterProgress(progress);
    // EngineProgress::make refuses (0, 0), (2, 1), (-1, 3) and (0, 10 001); only (0, 1) and (10
    // 000, 10 000) should reach the callback.
    for (const auto& [done, total] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0}, {2, 1}, {-1, 3}, {0, 10'001}, {0, 1}, {10'000, 10'000}}) {
        filter(done, total);
    }
    EXPECT_EQ(reports,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {10'000, 10'000}}));
    openRouterProgress({})(0, 1);  // no caller's function: nothing to do
}

TEST_F(OpenRouterEnginesTest, TransportSendingFollowsTheToken) {
    // The token is cancelled after the sender is built, which shows that isCancelled reads the
    // token live.
    TransportSending sending(transport, token);
    EXPECT_FALSE(sending.isCancelled());
    token->cancel();
    EXPECT_TRUE(sending.isCancelled());
    sending.waitWhilePaused();  // returns at once: nothing holds the job
}

}  // namespace kavri::openrouterenginestest
