/*
 * Drives LanguageRoutedTranscriptionEngine with two fake engines, a Danish-only package and a
 * multilingual one covering English and Danish, and a fake identifier whose answer each test sets.
 * The fixture's callbacks read its score and speeds fields at each call and append every measured
 * run to runs, so a test changes a field and then calls run. CapturedLog lets tests check the
 * exact lines logged. One test replaces the callbacks with RouteSpeeds reading and writing a
 * scratch folder, and the last runs LanguageIdentifiedTranscriptionEngine over the same fakes.
 */
#include "backend/models/LanguageRoutedTranscriptionEngine.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/LanguageIdentifiedTranscriptionEngine.hpp"
#include "backend/models/SpokenLanguageStep.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::languageroutedtranscriptionenginetest {
namespace {

using Availability = TranscriptionEngineAvailability;
using ModelCatalog::Entry;
using Route = LanguageRoutedTranscriptionEngine::Route;

// One segment from 0 to 500 and no language runs, so keeping has a spoken segment to mark when the
// language was identified.
TranscriptionEngineResult spokenResult(const TranscriptProvenance& provenance) {
    return TranscriptionEngineResult{.segments = {PrivateBetaTranscriptSegment(0, 500, "hej", {})},
                                     .provenance = provenance,
                                     .device = std::nullopt,
                                     .module = std::string(TranscriptionModule::bundled),
                                     .languageRuns = {}};
}

class FakeEngine : public TranscriptionEngine {
  public:
    // The model digest is 64 copies of one character, 'a' or 'b', so the two fakes differ in
    // digest as well as in backend id.
    FakeEngine(std::string backendID, char digit)
        : provenance_{std::move(backendID), "1", "model", std::string(64, digit)} {}

    TranscriptProvenance provenance() const override { return provenance_; }
    Availability availability() const override { return availability_; }
    TranscriptionEngineResult transcribe(std::span<const std::uint8_t>, std::string_view language,
                                         const std::shared_ptr<TranscriptionCancellation>& token,
                                         const EngineProgressCallback&) override {
        // Records each language the engine was run with, so tests can see which engine ran and
        // with what.
        languages.emplace_back(language);
        // Lets a test act on the token while the run is in progress, such as pausing and resuming
        // it.
        if (during) during(*token);
        return result ? *result : spokenResult(provenance_);
    }

    Availability availability_ = Availability::installed;
    std::vector<std::string> languages;
    std::function<void(TranscriptionCancellation&)> during;
    std::optional<TranscriptionEngineResult> result;

  private:
    TranscriptProvenance provenance_;
};

class FakeIdentifier : public SpokenLanguageIdentifier {
  public:
    Availability availability() const override { return availability_; }
    // A fixed 64-character identity feeds the routed digest; heard is none by default, which
    // stands for nothing heard.
    std::string identity() const override { return std::string(64, 'c'); }
    std::optional<std::string> identify(
        std::span<const std::uint8_t>, const std::vector<std::string>& declared,
        const std::shared_ptr<TranscriptionCancellation>&) override {
        // Records each declared list the identifier was asked with.
        askedWith.push_back(declared);
        return heard;
    }

    Availability availability_ = Availability::installed;
    std::optional<std::string> heard;
    std::vector<std::vector<std::string>> askedWith;
};

// The runner is whisperCpp, so the fixture's "whisper.cpp" to "cpu" device entry applies to every
// package built here; minimumScore is left unset unless given.
Entry routedPackage(const std::string& id, std::vector<std::string> languages,
                    ModelCatalog::Specialisation specialisation,
                    std::optional<std::int64_t> minimumScore = std::nullopt) {
    Entry entry;
    entry.backendID = id;
    entry.files = {ModelCatalog::File{.name = "model.bin", .byteCount = 1}};
    entry.source = ModelCatalog::Source::huggingFace("test/models", std::string(40, '0'));
    entry.routing = ModelCatalog::Routing{.routedBy = "local:test",
                                          .languages = std::move(languages),
                                          .specialisation = specialisation,
                                          .runner = ModelCatalog::Runner::whisperCpp,
                                          .minimumScore = minimumScore};
    return entry;
}

struct MeasuredRun {
    std::string backendID;
    std::string device;
    double audioSeconds;
    double workingSeconds;
};

class LanguageRoutedTranscriptionEngineTest : public ::testing::Test {
  public:  // the table rows arrange the fixture
    // Both packages start with a measured cpu speed of 10 under the whisper.cpp device, so runs on
    // either can be measured.
    LanguageRoutedTranscriptionEngineTest() {
        speeds.devices = {{"whisper.cpp", "cpu"}};
        speeds.measured["local:test/da"]["cpu"] = 10;
        speeds.measured["local:test/multi"]["cpu"] = 10;
    }

    // Routes are rebuilt from the current fields at each call, so a row's changes to the packages
    // take effect; danishFirst false swaps the route order for the digest test. The choices
    // callback always returns no choices.
    std::unique_ptr<LanguageRoutedTranscriptionEngine> engine(bool danishFirst = true) {
        std::vector<Route> routes{{danishPackage, danish}, {multiPackage, multi}};
        if (!danishFirst) std::swap(routes[0], routes[1]);
        return std::make_unique<LanguageRoutedTranscriptionEngine>(
            "local:test", "7", routes, identifier, [this] { return score; },
            [] { return std::map<std::string, std::string, std::less<>>{}; },
            [this] { return speeds; },
            [this](const std::string& id, const std::string& device, double audio, double working) {
                runs.push_back({id, device, audio, working});
            });
    }

    TranscriptionEngineResult run(std::string_view language) {
        return engine()->transcribe(audio, language, token, {});
    }

    bool logged(const std::string& text) {
        const auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    Entry danishPackage =
        routedPackage("local:test/da", {"da"}, ModelCatalog::Specialisation::language);
    Entry multiPackage =
        routedPackage("local:test/multi", {"en", "da"}, ModelCatalog::Specialisation::multilingual);
    std::shared_ptr<FakeEngine> danish = std::make_shared<FakeEngine>("local:test/da", 'a');
    std::shared_ptr<FakeEngine> multi = std::make_shared<FakeEngine>("local:test/multi", 'b');
    std::shared_ptr<FakeIdentifier> identifier = std::make_shared<FakeIdentifier>();
    std::optional<std::int64_t> score = 50;
    RouteSpeeds speeds;
    std::vector<MeasuredRun> runs;
    // 2 * 16,001 bytes are 16,001 samples, just over one second at 16 kHz.
    std::vector<std::uint8_t> audio = std::vector<std::uint8_t>(2 * 16001);
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    testing::CapturedLog log;
};

// A told language skips the identifier; at score 50 the Danish package is picked over the
// multilingual one, no language run is marked, and one run is measured at 16,001 / 16,000 audio
// seconds.
TEST_F(LanguageRoutedTranscriptionEngineTest, ToldLanguageRoutesWithoutIdentifying) {
    const auto result = run("da");
    EXPECT_TRUE(identifier->askedWith.empty());
    EXPECT_EQ(danish->languages, std::vector<std::string>{"da"});
    EXPECT_TRUE(multi->languages.empty());
    EXPECT_TRUE(result.languageRuns.empty());
    EXPECT_TRUE(logged("inference: local:test routes to local:test/da"));
    ASSERT_EQ(runs.size(), 1U);  // never paused, on a device the speeds know
    EXPECT_EQ(runs[0].backendID, "local:test/da");
    EXPECT_EQ(runs[0].device, "cpu");
    EXPECT_DOUBLE_EQ(runs[0].audioSeconds, 16001.0 / 16000.0);
    EXPECT_GE(runs[0].workingSeconds, 0.0);
}

// The identifier is asked with the sorted declared languages; "en-GB" settles to "en", goes to the
// multilingual engine, and the whole audio, from 0 to 1,001 ms, is marked as English.
TEST_F(LanguageRoutedTranscriptionEngineTest, AutomaticSettlesTheHeardLanguageAndMarksIt) {
    identifier->heard = "en-GB";
    const auto result = run("auto");
    ASSERT_EQ(identifier->askedWith.size(), 1U);
    EXPECT_EQ(identifier->askedWith[0], (std::vector<std::string>{"da", "en"}));
    EXPECT_EQ(multi->languages, std::vector<std::string>{"en"});
    EXPECT_TRUE(
        logged("inference: the language identifier heard en-GB; this route transcribes da en"));
    // 16,001 samples end at 1,001 ms.
    EXPECT_EQ(result.languageRuns,
              std::vector<TranscriptLanguageRun>{TranscriptLanguageRun(0, 1001, "en")});
}

// Each row arranges one fault, runs, and checks the error case, the exact log line, that neither
// engine ran and that no speed was recorded.
TEST_F(LanguageRoutedTranscriptionEngineTest, RefusalsBeforeAnyEngineRuns) {
    using Case = CompanionBackendError::Case;
    struct Row {
        const char* what;
        std::function<void(LanguageRoutedTranscriptionEngineTest&)> arrange;
        std::string language;
        Case error;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"identifier missing",
         [](auto& test) { test.identifier->availability_ = Availability::notInstalled; }, "auto",
         Case::transcriptionBackendUnavailable,
         "inference: the language identifier local:language-id/whisper-small is not installed; "
         "Automatic waits for it"},
        {"nothing heard", [](auto&) {}, "auto", Case::languageNotTranscribed,
         "inference: the recording's language is none this computer transcribes"},
        {"heard a language no package covers", [](auto& test) { test.identifier->heard = "fr"; },
         "auto", Case::languageNotTranscribed,
         "inference: the recording's language is none this computer transcribes"},
        {"told a language no package covers", [](auto&) {}, "fr-FR", Case::languageNotTranscribed,
         "inference: the recording's language fr-FR is none this computer transcribes"},
        {"nothing at this score",
         [](auto& test) {
             // Both packages need score 80 while the fixture's score is 50.
             test.danishPackage.routing->minimumScore = 80;
             test.multiPackage.routing->minimumScore = 80;
             test.speeds.measured.clear();
         },
         "da", Case::transcriptionBackendUnavailable,
         "inference: local:test: no installed model transcribes da at this score"},
        {"chosen package not installed",
         [](auto& test) {
             // Neither engine is installed, so the installed list is empty, and the outcome
             // matches the no-package case.
             test.danish->availability_ = Availability::notInstalled;
             test.multi->availability_ = Availability::failed;
         },
         "da", Case::transcriptionBackendUnavailable,
         "inference: local:test: no installed model transcribes da at this score"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LanguageRoutedTranscriptionEngineTest& test = *this;
        // Packages and speeds are copied because arrange changes them; after the row they are
        // restored, and the identifier is replaced to clear heard and availability.
        const auto keptDanish = danishPackage;
        const auto keptMulti = multiPackage;
        const auto keptSpeeds = speeds;
        row.arrange(test);
        log.clear();
        EXPECT_EQ(testing::thrownCase<CompanionBackendError>([&] { run(row.language); }),
                  row.error);
        EXPECT_TRUE(logged(row.line));
        EXPECT_TRUE(danish->languages.empty());
        EXPECT_TRUE(multi->languages.empty());
        EXPECT_TRUE(runs.empty());
        danishPackage = keptDanish;
        multiPackage = keptMulti;
        speeds = keptSpeeds;
        identifier = std::make_shared<FakeIdentifier>();
        danish->availability_ = multi->availability_ = Availability::installed;
    }
}

// Three runs that must record no speed: one paused and resumed during the run, one whose token is
// held when the run starts, and one whose engine has no known device.
TEST_F(LanguageRoutedTranscriptionEngineTest, PausedRunRecordsNoSpeed) {
    danish->during = [](TranscriptionCancellation& held) {
        held.pause(TranscriptionCancellation::PauseHolder::busyComputer);
        held.resume(TranscriptionCancellation::PauseHolder::busyComputer);
    };
    run("da");
    EXPECT_TRUE(runs.empty());
    danish->during = {};
    token->pause();  // held when the run starts
    run("da");
    EXPECT_TRUE(runs.empty());
    token->resume();
    speeds.devices.clear();  // no device known for the engine
    run("da");
    EXPECT_TRUE(runs.empty());
}

// With no accelerator record, RouteSpeeds answers with the processor as the device, so the real
// callbacks record runs under "cpu". A minute of audio is 2 * 16,000 * 60 bytes.
TEST_F(LanguageRoutedTranscriptionEngineTest,
       WithoutAcceleratorRecordRunsAreMeasuredOnTheProcessor) {
    // The speeds and runs of a state folder that holds no accelerator selection record.
    const testing::ScratchFolder state;
    const auto routed = std::make_unique<LanguageRoutedTranscriptionEngine>(
        "local:test", "7", std::vector<Route>{{danishPackage, danish}, {multiPackage, multi}},
        identifier, [] { return std::optional<std::int64_t>(50); },
        [] { return std::map<std::string, std::string, std::less<>>{}; },
        [&state] { return RouteSpeeds::read(state.path()); },
        [&state](const std::string& id, const std::string& device, double audio, double working) {
            RouteSpeeds::record(id, device, audio, working, state.path());
        });
    const std::vector<std::uint8_t> minute(2 * 16000 * 60);
    const auto keptRuns = [&state] {
        const auto bytes = WholeFile::read(state.path() / RouteSpeeds::fileName, 1 << 20,
                                           WholeFile::Longer::refuse);
        return bytes ? RouteSpeeds::runsIn(*bytes) : RouteSpeeds::Runs{};
    };

    routed->transcribe(minute, "en", token, {});
    routed->transcribe(minute, "en", token, {});
    const auto measured = keptRuns();
    ASSERT_EQ(measured.size(), 1U);
    ASSERT_EQ(measured.at("local:test/multi").size(), 1U);
    EXPECT_EQ(measured.at("local:test/multi").at("cpu").size(), 2U);
    // The speed read back from two measured runs is at least ModelCatalog::leastRouteSpeed.
    EXPECT_GE(RouteSpeeds::read(state.path()).measured.at("local:test/multi").at("cpu"),
              ModelCatalog::leastRouteSpeed);

    // Danish would go to its own package, but two slow runs of it on the processor demote it.
    RouteSpeeds::record("local:test/da", "cpu", 600, 300, state.path());
    // 600 audio seconds in 300 and in 200 working seconds are kept as 2.0 and 3.0; after these,
    // Danish goes to the multilingual engine, as the expectations show.
    RouteSpeeds::record("local:test/da", "cpu", 600, 200, state.path());
    routed->transcribe(minute, "da", token, {});
    EXPECT_TRUE(danish->languages.empty());
    EXPECT_EQ(multi->languages, (std::vector<std::string>{"en", "en", "da"}));
    EXPECT_EQ(keptRuns().at("local:test/multi").at("cpu").size(), 3U);
    EXPECT_EQ(keptRuns().at("local:test/da").at("cpu"), (std::vector<double>{2.0, 3.0}));
}

// A result that already has language runs, or has no segments, comes back from an automatic run
// unchanged; keeping with empty audio adds no run either.
TEST_F(LanguageRoutedTranscriptionEngineTest, ResultsWithRunsOrWithoutSegmentsStayUnchanged) {
    identifier->heard = "da";
    auto withRuns = spokenResult(danish->provenance());
    withRuns.languageRuns = {TranscriptLanguageRun(0, 10, "da")};
    auto silent = spokenResult(danish->provenance());
    silent.segments.clear();
    for (const auto& given : {withRuns, silent}) {
        danish->result = given;
        EXPECT_EQ(run("auto"), given);
    }
    EXPECT_EQ(SpokenLanguageStep::keeping(withRuns, std::nullopt, audio), withRuns);
    EXPECT_EQ(SpokenLanguageStep::keeping(spokenResult(danish->provenance()), "da", {}),
              spokenResult(danish->provenance()));  // no audio: the run is refused
}

// The digests come from a test data file, and the swapped route order must give the other stored
// digest.
TEST_F(LanguageRoutedTranscriptionEngineTest, ProvenanceDigestFollowsRouteOrder) {
    const auto vectors = testing::testDataJson("models/routed-provenance.json");
    const auto first = engine(true)->provenance();
    EXPECT_EQ(first.backendID, "local:test");
    EXPECT_EQ(first.engineRevision, "7");
    EXPECT_EQ(first.modelIdentity, "routed-by-language");
    EXPECT_EQ(first.modelSHA256, vectors.at("daThenMulti").get<std::string>());
    EXPECT_EQ(engine(false)->provenance().modelSHA256,
              vectors.at("multiThenDa").get<std::string>());
}

// Danish not installed makes the whole engine not installed and moves silence to the multilingual
// engine; failing that as well gives failed and the routed provenance. A failed identifier fails
// the whole engine even with both routes installed.
TEST_F(LanguageRoutedTranscriptionEngineTest, AvailabilitySilenceAndProducedFollowTheRoutes) {
    const auto routed = engine();
    EXPECT_EQ(routed->availability(), Availability::installed);
    EXPECT_EQ(routed->silentProvenance(), danish->provenance());
    EXPECT_TRUE(routed->produced(multi->provenance()));
    EXPECT_FALSE(routed->produced(routed->provenance()));
    danish->availability_ = Availability::notInstalled;
    EXPECT_EQ(routed->availability(), Availability::notInstalled);
    EXPECT_EQ(routed->silentProvenance(), multi->provenance());
    multi->availability_ = Availability::failed;
    EXPECT_EQ(routed->availability(), Availability::failed);
    EXPECT_EQ(routed->silentProvenance(), routed->provenance());
    identifier->availability_ = Availability::failed;
    danish->availability_ = multi->availability_ = Availability::installed;
    EXPECT_EQ(routed->availability(), Availability::failed);
}

// "sv" is not among the catalog's recording languages, so the wrapper refuses it before the inner
// engine runs; "auto" with "da-DK" heard settles to "da" and marks that run.
TEST_F(LanguageRoutedTranscriptionEngineTest, IdentifiedEngineRefusesLanguagesOutsideTheCatalog) {
    LanguageIdentifiedTranscriptionEngine cloud(multi, identifier);
    EXPECT_EQ(testing::thrownCase<CompanionBackendError>(
                  [&] { cloud.transcribe(audio, "sv", token, {}); }),
              CompanionBackendError::Case::languageNotTranscribed);
    EXPECT_TRUE(multi->languages.empty());
    identifier->heard = "da-DK";
    const auto result = cloud.transcribe(audio, "auto", token, {});
    EXPECT_EQ(multi->languages, std::vector<std::string>{"da"});
    EXPECT_EQ(result.languageRuns,
              std::vector<TranscriptLanguageRun>{TranscriptLanguageRun(0, 1001, "da")});
    EXPECT_EQ(cloud.provenance(), multi->provenance());
}

}  // namespace
}  // namespace kavri::languageroutedtranscriptionenginetest
