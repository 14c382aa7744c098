/*
 * Tests the broker over a scratch folder on virtual time. It covers listing, choosing, layout
 * failures, kept and measured scores, the deletion mark, a missing facts source, recording state
 * and the program's desktop engines. The fixture's broker offers two fake transcription engines
 * with "local:parakeet" as default. Every call is queued on the fixture's virtual-time scheduler,
 * so nothing runs until runQueue advances it, and the replies then come on the test thread. The
 * facts source counts how often it is asked, which tells a measured score from a read one.
 */
#include "inference/service/DesktopInferenceBrokerCalls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "backend/host/PersonDataDeletionMark.hpp"
#include "backend/models/KeptComputerScore.hpp"
#include "backend/models/TranscriptionBackendSnapshot.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::desktopinferencebrokercallstest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Document = std::optional<Bytes>;

// A kept score document. With check false it must come back unchanged and without asking for
// facts.
const char* const keptScore =
    R"({"checkedAt":"2024-05-01T10:00:00.000Z","cpu":{"cores":8,"maximum":15,"points":12},)"
    R"("disk":{"freeBytes":100,"maximum":10,"points":5},"gpu":{"maximum":50,"points":30},)"
    R"("memory":{"bytes":17179869184,"maximum":25,"points":20},"npus":[],"score":67,"tier":"good"})";

std::string fileText(const fs::path& path) {
    return WholeFile::read(path, 65'536, WholeFile::Longer::refuse).value_or("<none>");
}

std::string textOf(const Document& document) {
    return document ? std::string(document->begin(), document->end()) : "<none>";
}

class DesktopInferenceBrokerCallsTest : public ::testing::Test {
  protected:
    // folders is a copy of the fixture's layout. The layout lambda returns it unless layoutFails
    // is set, in which case every call throws at its first step.
    DesktopInferenceBrokerCalls broker(bool withFacts = true,
                                       std::shared_ptr<DesktopInferenceJobs> jobs = nullptr) {
        const auto folders = layout;
        ComputerScoreKeeper::FactsSource facts;
        if (withFacts) {
            // Facts of 16 GiB of memory, 8 physical cores and 500 GiB of free disk. Each request
            // raises factsAsked by one.
            facts = [this] {
                ++factsAsked;
                ComputerFacts gathered;
                gathered.memoryBytes = 16LL * 1024 * 1024 * 1024;
                gathered.physicalCores = 8;
                gathered.freeDiskBytes = 500LL * 1024 * 1024 * 1024;
                return gathered;
            };
        }
        return DesktopInferenceBrokerCalls(
            [this, folders] {
                if (layoutFails) throw std::runtime_error("no layout");
                return folders;
            },
            [](const CompanionApplicationSupportLayout&) {
                // A fresh registry with fresh fake engines on every call. A choice can therefore
                // last only through the state folder, not through engine objects.
                EngineRegistry<TranscriptionEngine>::Factories factories;
                for (const char* id : {"local:parakeet", "local:other"}) {
                    auto engine = std::make_shared<testing::FakeTranscriptionEngine>(id);
                    factories.emplace(id, [engine] { return engine; });
                }
                return DesktopInferenceBrokerCalls::Engines{
                    EngineRegistry<TranscriptionEngine>("local:parakeet", std::nullopt, nullptr,
                                                        std::move(factories)),
                    std::nullopt, std::nullopt};
            },
            std::move(jobs), facts,
            [] { return std::chrono::system_clock::time_point(std::chrono::hours(480'000)); },
            &queue);
    }

    // Runs the queued calls; the replies come on this thread.
    void runQueue() { queue.advance({}); }

    // The score file that the keeper reads and writes under the state folder.
    fs::path scoreFile() const { return layout.state / "computer-score.json"; }
    // The active backend the broker lists.
    std::string activeBackend(DesktopInferenceBrokerCalls& calls) {
        std::vector<Document> listed;
        calls.transcriptionBackends([&](Document document) { listed.push_back(document); });
        runQueue();
        // Lists through the broker's own call, so this reads the active backend that the state
        // folder holds at that moment.
        return TranscriptionBackendSnapshot::decode(textOf(listed.at(0))).activeBackendID();
    }

    testing::CapturedLog log;
    testing::ScratchFolder root;
    CompanionApplicationSupportLayout layout{root.path()};
    DelayedScheduler queue{DelayedScheduler::VirtualTime{}};
    bool layoutFails = false;
    int factsAsked = 0;
};

TEST_F(DesktopInferenceBrokerCallsTest, ListsTheBackendsOnItsQueue) {
    auto calls = broker();
    std::vector<Document> replies;
    calls.transcriptionBackends([&](Document document) { replies.push_back(document); });
    // The call only posts one task: nothing has replied yet.
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(queue.pendingCount(), 1u);
    runQueue();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].has_value());
    const auto snapshot = TranscriptionBackendSnapshot::decode(textOf(replies[0]));
    EXPECT_EQ(snapshot.activeBackendID(), "local:parakeet");
    EXPECT_EQ(snapshot.backends().size(), 2u);
}

TEST_F(DesktopInferenceBrokerCallsTest, ChoosingABackendAnswersTrueOrFalseNeverNothing) {
    auto calls = broker();
    std::vector<std::optional<bool>> replies;
    // Both choices are queued and run in call order, so the replies are true and then false.
    calls.selectTranscriptionBackend("local:other",
                                     [&](auto chosen) { replies.push_back(chosen); });
    calls.selectTranscriptionBackend("local:nothing",
                                     [&](auto chosen) { replies.push_back(chosen); });
    runQueue();
    EXPECT_EQ(replies, (std::vector<std::optional<bool>>{true, false}));
    EXPECT_EQ(log.count("inference: backend local:other chosen"), 1u);
    EXPECT_EQ(log.count("inference: backend local:nothing refused: "), 1u);

    // The later refused choice leaves the earlier stored choice active.
    EXPECT_EQ(activeBackend(calls), "local:other");
}

TEST_F(DesktopInferenceBrokerCallsTest, LayoutFailureAnswersNothingWithItsErrorLine) {
    // With layoutFails set, each of the three calls throws at parts->layout(). Listing and scoring
    // answer nothing and choosing answers false.
    layoutFails = true;
    auto calls = broker();
    std::vector<std::string> replies;
    calls.transcriptionBackends([&](Document document) { replies.push_back(textOf(document)); });
    calls.computerScore(false, [&](Document document) { replies.push_back(textOf(document)); });
    calls.selectTranscriptionBackend("local:other", [&](std::optional<bool> chosen) {
        replies.push_back(chosen ? (*chosen ? "true" : "false") : "<none>");
    });
    runQueue();
    EXPECT_EQ(replies, (std::vector<std::string>{"<none>", "<none>", "false"}));
    EXPECT_EQ(log.count("inference: the backends could not be listed: "), 1u);
    EXPECT_EQ(log.count("inference: the computer score could not be read: "), 1u);
}

TEST_F(DesktopInferenceBrokerCallsTest, KeptScoreIsReturnedByteForByteAndCheckRescores) {
    auto calls = broker();
    // The kept score is written before the call, so the keeper finds it on disk.
    std::ofstream(scoreFile(), std::ios::binary) << keptScore;
    std::vector<std::string> replies;
    const auto note = [&](Document document) { replies.push_back(textOf(document)); };
    calls.computerScore(false, note);
    runQueue();
    // With check false, the file's text comes back unchanged and no facts are asked.
    EXPECT_EQ(replies.at(0), keptScore);
    EXPECT_EQ(factsAsked, 0);

    // With check true, the score is measured with one request for facts. The reply is written to
    // the score file and differs from the kept document.
    calls.computerScore(true, note);
    runQueue();
    EXPECT_EQ(factsAsked, 1);
    EXPECT_NE(replies.at(1), keptScore);
    EXPECT_EQ(fileText(scoreFile()), replies.at(1));
    EXPECT_TRUE(ComputerScoreKeeper::reads(replies.at(1)));

    // An unusable kept file is scored again.
    std::ofstream(scoreFile(), std::ios::binary | std::ios::trunc) << "{\"score\":700}";
    calls.computerScore(false, note);
    runQueue();
    EXPECT_EQ(factsAsked, 2);
    EXPECT_EQ(fileText(scoreFile()), replies.at(2));
    EXPECT_TRUE(ComputerScoreKeeper::reads(replies.at(2)));
}

TEST_F(DesktopInferenceBrokerCallsTest, WhileADeletionIsUnfinishedNoChoiceAndNoScoreIsKept) {
    auto calls = broker();
    // An empty mark file is enough for PersonDataDeletionMark to refuse.
    std::ofstream(PersonDataDeletionMark(layout.root).file()).close();
    std::vector<std::string> replies;
    calls.selectTranscriptionBackend("local:other", [&](std::optional<bool> chosen) {
        replies.push_back(chosen ? (*chosen ? "true" : "false") : "<none>");
    });
    calls.computerScore(true, [&](Document document) { replies.push_back(textOf(document)); });
    runQueue();
    EXPECT_EQ(replies, (std::vector<std::string>{"false", "<none>"}));
    // No facts were asked and no score file exists: the mark is checked before anything is
    // measured.
    EXPECT_EQ(factsAsked, 0);
    EXPECT_FALSE(fs::exists(scoreFile()));
    EXPECT_EQ(log.count("inference: backend local:other is not kept while a deletion"), 1u);
    EXPECT_EQ(log.count("inference: the computer score is not kept while a deletion"), 1u);

    // The refused choice was never stored, so the default is still active.
    EXPECT_EQ(activeBackend(calls), "local:parakeet");
}

TEST_F(DesktopInferenceBrokerCallsTest, WithoutFactsTheScoreIsNothingAtOnce) {
    auto calls = broker(false);
    std::vector<std::string> replies;
    calls.computerScore(true, [&](Document document) { replies.push_back(textOf(document)); });
    // The reply is already there without running the queue, and nothing was posted.
    EXPECT_EQ(replies, std::vector<std::string>{"<none>"});
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(DesktopInferenceBrokerCallsTest, RecordingStateGoesToThePhoneJobsAtOnce) {
    // A temporary broker with no jobs: the call is a no-op and no jobs line is logged.
    broker().setRecordingActive(true);  // no jobs: nothing happens
    EXPECT_EQ(log.count("inference: a recording began"), 0u);
    // Jobs whose stages throw and whose key removal fails. No job runs here; only their recording
    // state is used.
    auto jobs = DesktopInferenceJobs::make(
        [this] { return layout; }, [] { return DesktopInferenceJobs::Credentials{}; },
        [](const CompanionApplicationSupportLayout&) -> LocalStageRunner {
            throw std::runtime_error("no stages");
        },
        [](DesktopOperationHandling::Completion completion) { completion(false); }, std::nullopt,
        nullptr, std::nullopt);
    auto calls = broker(true, jobs);
    calls.setRecordingActive(true);
    calls.setRecordingActive(false);
    // Recording state went straight to the jobs, and the queue holds nothing.
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_EQ(log.count("inference: a recording began: phone jobs wait"), 1u);
    EXPECT_EQ(log.count("inference: the recording ended: phone jobs resume"), 1u);
}

}  // namespace
}  // namespace kavri::desktopinferencebrokercallstest

namespace kavri::desktopinferencebrokercallstest {
namespace {

// A cloud transport that reports no stored key and throws if anything sends. A listing therefore
// must make no request.
struct UnusedCloud final : OpenRouterTranscriptionTransport {
    bool keyStored() override { return false; }
    OpenRouterTranscriptionResponse send(
        const std::string&, const std::shared_ptr<TranscriptionCancellation>&) override {
        throw std::logic_error("the listing sends no request");
    }
};

TEST_F(DesktopInferenceBrokerCallsTest, TheProgramsEnginesAreTheDesktopRegistrysStages) {
    int hostsAsked = 0;
    // The host function counts and throws, so a listing that made any local engine would fail or
    // leave hostsAsked above zero.
    const auto source = DesktopInferenceBrokerCalls::desktopEngines(
        std::make_shared<UnusedCloud>(), [&](std::string_view) -> LocalEngineHost {
            ++hostsAsked;
            throw std::logic_error("no engine is made for a listing");
        });
    const auto engines = source(layout);
    // The same stage runner built directly gives the expected backend ids and whether a speaker
    // stage exists.
    const auto expected = DesktopTranscriptionEngines::stageRunner(
        layout, std::make_shared<UnusedCloud>(), std::make_shared<UnusedCloud>(),
        [](std::string_view) -> LocalEngineHost { throw std::logic_error("unused"); });
    EXPECT_EQ(engines.registry.backendIDs(), expected.engines().backendIDs());
    EXPECT_EQ(engines.registry.defaultBackendID(), DesktopTranscriptionEngines::defaultBackendID);
    EXPECT_EQ(engines.speakers.has_value(), expected.speakers().has_value());
    EXPECT_TRUE(engines.outlines.has_value());
    EXPECT_EQ(hostsAsked, 0);
}

}  // namespace
}  // namespace kavri::desktopinferencebrokercallstest
