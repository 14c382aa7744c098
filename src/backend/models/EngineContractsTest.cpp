/*
 * Checks the contracts every engine type keeps, through small fake engines and fixed provenance
 * values. It covers when a speaker provenance counts as a run of the base engine, the fixed order
 * in which pass suffixes are added, and how the default pass entry point runs the core pass or
 * refuses other passes. It also covers the transcription and outline engines' defaults for
 * produced, silentProvenance and unavailableError, the decoding text picked for each backend id,
 * configuration digests checked against test data vectors, and the raw texts and file names of
 * each engine stage.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/EngineProvenance.hpp"
#include "backend/models/EngineStage.hpp"
#include "backend/models/OutlineGenerationEngine.hpp"
#include "backend/models/SpeakerIdentificationEngine.hpp"
#include "backend/models/SpeakerPassUnsupported.hpp"
#include "backend/models/TranscriptionDecoding.hpp"
#include "backend/models/TranscriptionEngine.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::enginecontractstest {
namespace {

// The backend error case an engine's unavailableError names.
std::optional<CompanionBackendError::Case> unavailableCase(const std::exception_ptr& error) {
    // Rethrowing inside the lambda lets thrownCase observe the stored exception as if the engine
    // had just thrown it, and report its case.
    return testing::thrownCase<CompanionBackendError>([&] { std::rethrow_exception(error); });
}

// The base run: every PassCheck case is derived from this value and judged against it.
const SpeakerIdentificationProvenance speakerEngine{
    "local:speakers/pyannote-segmentation-3.0-titanet-small", "sherpa-onnx 1.12.0",
    "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079",
    "ad4a1802485d8b34c722d2a9d04249662f2ece5d28a7a039063ca22f515a789e"};

TEST(SpeakerIdentificationProvenanceTest, PassCheck) {
    // Copies the base and swaps only engineRevision, so each case tests the revision suffix rule
    // alone.
    const auto withRevision = [](std::string revision) {
        auto result = speakerEngine;
        result.engineRevision = std::move(revision);
        return result;
    };
    auto otherBackend = speakerEngine;
    otherBackend.backendID = "local:speakers/nemotron-3-diarization";
    auto otherSegmentation = speakerEngine;
    // Changing one digit of the segmentation digest must be enough to reject the run.
    otherSegmentation.segmentationSHA256[0] = '3';
    auto upperEmbedding = speakerEngine;
    // An upper-case letter in an otherwise equal digest is rejected, so isRun compares digests by
    // exact text.
    upperEmbedding.embeddingSHA256[0] = 'A';
    struct Case {
        SpeakerIdentificationProvenance result;
        bool admitted;
    };
    // Admitted revisions are the base alone, or the base followed by "+noise-removed", "+refined"
    // or both with noise-removed first. Reversed order, a repeated suffix, an empty suffix, the
    // underscore spelling, capital letters, a trailing space and a truncated version are all
    // refused, as are a different backend or digest.
    const Case cases[] = {
        {speakerEngine, true},
        {withRevision("sherpa-onnx 1.12.0+noise-removed"), true},
        {withRevision("sherpa-onnx 1.12.0+refined"), true},
        {withRevision("sherpa-onnx 1.12.0+noise-removed+refined"), true},
        {withRevision("sherpa-onnx 1.12.0+refined+noise-removed"), false},
        {withRevision("sherpa-onnx 1.12.0+refined+refined"), false},
        {withRevision("sherpa-onnx 1.12.0+"), false},
        {withRevision("sherpa-onnx 1.12.0+noise_removed"), false},
        {withRevision("sherpa-onnx 1.12.0+Refined"), false},
        {withRevision("sherpa-onnx 1.12.0 "), false},
        {withRevision("sherpa-onnx 1.12"), false},
        {withRevision("Sherpa-onnx 1.12.0"), false},
        {otherBackend, false},
        {otherSegmentation, false},
        {upperEmbedding, false},
    };
    for (const auto& c : cases) {
        // The streamed backend id and revision name the failing case in the test output.
        EXPECT_EQ(c.result.isRun(speakerEngine), c.admitted)
            << c.result.backendID << " " << c.result.engineRevision;
    }
}

TEST(SpeakerIdentificationProvenanceTest, PassesAddTheirSuffixesInOrder) {
    // Chaining noise-removed and then refined gives the one two-suffix revision that PassCheck
    // admits, while every other field stays as in the base.
    const auto both =
        speakerEngine.adding(SpeakerPassModule::noiseRemoved).adding(SpeakerPassModule::refined);
    EXPECT_EQ(both.engineRevision, "sherpa-onnx 1.12.0+noise-removed+refined");
    EXPECT_EQ(both.backendID, speakerEngine.backendID);
    EXPECT_EQ(both.segmentationSHA256, speakerEngine.segmentationSHA256);
    EXPECT_EQ(both.embeddingSHA256, speakerEngine.embeddingSHA256);
    EXPECT_TRUE(both.isRun(speakerEngine));
    // The reverse chain yields "+refined+noise-removed", which isRun refuses.
    EXPECT_FALSE(speakerEngine.adding(SpeakerPassModule::refined)
                     .adding(SpeakerPassModule::noiseRemoved)
                     .isRun(speakerEngine));

    // Only the hyphenated module text parses. The refusal message for SpeakerPass::noiseRemoved
    // spells the level with an underscore, so the two raw forms differ.
    EXPECT_EQ(SpeakerPassModules::fromRawValue("noise-removed"), SpeakerPassModule::noiseRemoved);
    EXPECT_EQ(SpeakerPassModules::fromRawValue("refined"), SpeakerPassModule::refined);
    EXPECT_EQ(SpeakerPassModules::fromRawValue("noise_removed"), std::nullopt);
}

// Overrides only the core entry point. The using declaration keeps the base class's pass-taking
// identifySpeakers overload visible, since declaring an overload of the same name would otherwise
// hide it.
class CoreOnlySpeakerEngine final : public SpeakerIdentificationEngine {
  public:
    using SpeakerIdentificationEngine::identifySpeakers;

    SpeakerIdentificationProvenance provenance() const override { return speakerEngine; }
    TranscriptionEngineAvailability availability() const override {
        return TranscriptionEngineAvailability::installed;
    }
    SpeakerIdentificationResult identifySpeakers(std::span<const std::uint8_t>,
                                                 const std::shared_ptr<TranscriptionCancellation>&,
                                                 const EngineProgressCallback& progress) override {
        // Counts core runs, so the test can show that refused passes never reach the core.
        ++coreRuns;
        // make(1, 1, {}) is within bounds, so dereferencing the optional is valid.
        progress(*EngineProgress::make(1, 1, {}));
        return SpeakerIdentificationResult({SpeakerTurnSpan(0, 1000, 0, std::nullopt)},
                                           speakerEngine, TranscriptionEngineDevice::cpu);
    }
    int coreRuns = 0;
};

// The pass-taking default must run the core exactly once for SpeakerPass::core and forward its
// progress. It must throw SpeakerPassUnsupported for the other passes without running the core.
TEST(SpeakerIdentificationEngineTest, DefaultsRunTheCorePassAndRefuseOthersByName) {
    CoreOnlySpeakerEngine engine;
    const auto token = std::make_shared<TranscriptionCancellation>();
    // The fake ignores the audio, so any buffer will do here.
    const std::vector<std::uint8_t> audio(3200, 0);
    int reports = 0;
    const auto result = engine.identifySpeakers(audio, SpeakerPass::core, token,
                                                [&](const EngineProgress&) { ++reports; });
    EXPECT_EQ(engine.coreRuns, 1);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(result.provenance, speakerEngine);
    // produced also accepts the base provenance with the refined suffix, so the engine treats a
    // later pass's output as its own.
    EXPECT_TRUE(engine.produced(result.provenance.adding(SpeakerPassModule::refined)));

    struct Case {
        SpeakerPass pass;
        std::string_view description;
    };
    const Case cases[] = {
        {SpeakerPass::refined,
         "the speaker engine local:speakers/pyannote-segmentation-3.0-titanet-small has no "
         "refined level"},
        {SpeakerPass::noiseRemoved,
         "the speaker engine local:speakers/pyannote-segmentation-3.0-titanet-small has no "
         "noise_removed level"},
    };
    for (const auto& c : cases) {
        try {
            engine.identifySpeakers(audio, c.pass, token, [](const EngineProgress&) {});
            // This is reached only when the call returns instead of throwing.
            ADD_FAILURE() << "no error for " << SpeakerPasses::rawValue(c.pass);
        } catch (const SpeakerPassUnsupported& error) {
            // The error equals one built from the pass and the engine's backend id, and its
            // description embeds that id.
            EXPECT_EQ(error, SpeakerPassUnsupported(c.pass, speakerEngine.backendID));
            EXPECT_EQ(error.description(), c.description);
            EXPECT_EQ(error.typeName(), "SpeakerPassUnsupported");
        }
    }
    // The count is still 1, so both refusals happened before any core run.
    EXPECT_EQ(engine.coreRuns, 1);
    EXPECT_EQ(unavailableCase(engine.unavailableError()),
              CompanionBackendError::Case::speakerIdentificationUnavailable);
}

const TranscriptProvenance parakeet{
    "local:nvidia/parakeet-tdt-0.6b-v2", "sherpa-onnx 1.12.0", "parakeet-tdt-0.6b-v2",
    "90cd4bb6c9b60496d49be9bec3a844f4e9bf22c62a45ea93f391cc00f9a47cfe"};

// A minimal engine whose transcribe returns an empty result. Only the base class defaults are
// under test.
class PlainTranscriptionEngine final : public TranscriptionEngine {
  public:
    TranscriptProvenance provenance() const override { return parakeet; }
    TranscriptionEngineAvailability availability() const override {
        return TranscriptionEngineAvailability::notInstalled;
    }
    TranscriptionEngineResult transcribe(std::span<const std::uint8_t>, std::string_view,
                                         const std::shared_ptr<TranscriptionCancellation>&,
                                         const EngineProgressCallback&) override {
        return TranscriptionEngineResult{.segments = {},
                                         .provenance = parakeet,
                                         .device = std::nullopt,
                                         .module = std::string(TranscriptionModule::none),
                                         .languageRuns = {}};
    }
};

class PlainOutlineEngine final : public OutlineGenerationEngine {
  public:
    OutlineProvenance provenance() const override {
        return {"local:outlines/qwen3.5-4b-q4_k_m", "b1", "qwen", "00"};
    }
    TranscriptionEngineAvailability availability() const override {
        return TranscriptionEngineAvailability::failed;
    }
    GeneratedOutline generate(const std::vector<OutlineLine>&, const OutlineRun&,
                              const std::optional<std::string>&,
                              const std::shared_ptr<TranscriptionCancellation>&,
                              const EngineProgressCallback&) override {
        return {};
    }
};

// produced on a transcription engine requires an exact provenance match: a digest differing only
// in letter case, or one extra revision suffix, is rejected. This differs from the speaker engine,
// which admits pass suffixes. silentProvenance defaults to provenance().
TEST(EngineContractsTest, TranscriptionAndNotesDefaults) {
    const PlainTranscriptionEngine engine;
    EXPECT_TRUE(engine.produced(parakeet));
    auto upper = parakeet;
    upper.modelSHA256 = "90CD" + parakeet.modelSHA256.substr(4);  // differs in letter case only
    EXPECT_FALSE(engine.produced(upper));
    auto otherRevision = parakeet;
    otherRevision.engineRevision += "+gpu";
    EXPECT_FALSE(engine.produced(otherRevision));
    EXPECT_EQ(engine.silentProvenance(), parakeet);
    // Each engine type maps unavailableError to its own backend error case.
    EXPECT_EQ(unavailableCase(engine.unavailableError()),
              CompanionBackendError::Case::transcriptionBackendUnavailable);

    const PlainOutlineEngine notes;
    EXPECT_EQ(unavailableCase(notes.unavailableError()),
              CompanionBackendError::Case::outlineModelNotInstalled);
    // The prompt version and sampling text come from fixed constants, not from the provenance
    // fields.
    EXPECT_EQ(notes.provenance().promptVersion(), "kavri.outline-prompt.v13");
    EXPECT_EQ(notes.provenance().sampling(), "the run's settings from the notes prompts file");

    EXPECT_EQ(
        TranscriptionEngineAvailabilities::rawValue(TranscriptionEngineAvailability::notInstalled),
        "notInstalled");
}

// Only the two whisper-based ids get their own decoding texts. Every other id, including cloud
// ids, unknown ids and the empty string, gets the engine's defaults.
TEST(TranscriptionDecodingTest, TextsByBackend) {
    const std::string vedeText =
        "whisper.cpp: the style sentence \"Hej. Vi starter mødet nu, og alle er her.\" as its "
        "only earlier text (--prompt, --max-context 224)";
    struct Case {
        std::string_view backendID;
        std::string decoding;
    };
    const Case cases[] = {
        {"local:qernod91/whisper-small-danish",
         "whisper.cpp: no earlier text as context (--max-context 0)"},
        {"local:qernod91/vede-v0.2", vedeText},
        {"local:nvidia/parakeet-tdt-0.6b-v2", "the engine's defaults"},
        {"local:parakeet", "the engine's defaults"},
        {"local:speakers/nemotron-3-diarization", "the engine's defaults"},
        {"openrouter:openai/whisper-1", "the engine's defaults"},
        {"local:unknown", "the engine's defaults"},
        {"", "the engine's defaults"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscriptionDecoding::of(c.backendID), c.decoding) << c.backendID;
        // decoding() on a provenance depends only on its backend id; the other three fields are
        // placeholders.
        EXPECT_EQ((TranscriptProvenance{std::string(c.backendID), "r", "m", "d"}.decoding()),
                  c.decoding);
    }
    // The style sentence is embedded verbatim: inner quotes and "|" are not escaped.
    EXPECT_EQ(TranscriptionDecoding::whisperCpp("a \"b\" | c"),
              "whisper.cpp: the style sentence \"a \"b\" | c\" as its only earlier text "
              "(--prompt, --max-context 224)");
}

TEST(TranscriptionDecodingTest, ConfigurationDigestsMatchIndependentlyComputedOnes) {
    // The vectors come from the test data file, so the digests are checked against values computed
    // elsewhere.
    const Json vectors = testing::testDataJson("models/configuration-digests.json")["vectors"];
    // Stops the test when the file has no vectors, so the loop cannot pass without checking
    // anything.
    ASSERT_FALSE(vectors.empty());
    for (const Json& vector : vectors) {
        const TranscriptProvenance provenance{vector["backendID"], vector["engineRevision"],
                                              vector["modelIdentity"], vector["modelSHA256"]};
        SCOPED_TRACE(provenance.backendID);
        EXPECT_EQ(provenance.decoding(), vector["decoding"].get<std::string>());
        const std::string locale = vector["locale"];
        EXPECT_EQ(provenance.configurationSHA256(locale),
                  vector["configurationSHA256"].get<std::string>());
        // Appending one character to the locale changes the digest, which shows the locale is
        // hashed.
        EXPECT_NE(provenance.configurationSHA256(locale + "x"),
                  provenance.configurationSHA256(locale));
    }
}

TEST(EngineStageTest, TextsFilesAndUnknownBackendErrors) {
    struct Case {
        EngineStage stage;
        std::string_view text;
        std::string_view fileName;
        CompanionBackendError::Case unknown;
    };
    const Case cases[] = {
        {EngineStage::transcription, "transcription", "active-transcription-backend",
         CompanionBackendError::Case::unknownTranscriptionBackend},
        {EngineStage::speakers, "speakers", "active-speaker-backend",
         CompanionBackendError::Case::speakerIdentificationUnavailable},
        {EngineStage::outlines, "outlines", "active-outline-backend",
         CompanionBackendError::Case::outlineGenerationUnavailable},
    };
    // Equal sizes keep the index loop in bounds and make sure every stage has a case.
    ASSERT_EQ(EngineStages::allCases.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // allCases must list the stages in the table's order.
        EXPECT_EQ(EngineStages::allCases[i], c.stage);
        EXPECT_EQ(EngineStages::rawValue(c.stage), c.text);
        EXPECT_EQ(EngineStages::fromRawValue(c.text), c.stage);
        EXPECT_EQ(EngineStages::activeFileName(c.stage), c.fileName);
        // Only transcription maps to an unknown-backend case; speakers and outlines map to their
        // unavailable cases.
        EXPECT_EQ(EngineStages::unknownBackend(c.stage).kind(), c.unknown);
    }
    // fromRawValue matches exactly: singular forms, capitals and the empty string are all refused.
    for (const std::string_view text : {"outline", "speaker", "Transcription", ""})
        EXPECT_EQ(EngineStages::fromRawValue(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kavri::enginecontractstest
