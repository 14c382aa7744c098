/*
 * Tests make with a fake cloud program and a scratch data folder. One test checks that removing
 * the inherited key reaches the cloud exactly once and passes its flag through whether or not the
 * layout reads, and that doing so asks for no engine. The other checks that without computer facts
 * the broker's score reply is none. Each test waits on a counting signal with a long bound, so a
 * hang fails instead of blocking.
 */
#include "inference/service/DesktopInferenceProgram.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/system/CountingSignal.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::desktopinferenceprogramtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Generous: only a hang runs into it.
constexpr auto hang = std::chrono::seconds(30);

// A cloud program that answers every key removal with the given flag.
struct KeyRemovingCloud final : CloudTranscriptionCalls {
    // Every call other than removeKey replies at once with a negative or empty answer, so
    // removeKey's answer is the only one a test can choose.
    explicit KeyRemovingCloud(bool removes) : removes(removes) {}
    void keyStored(FlagReply reply) override { reply(false); }
    void send(const std::string&, const std::string&, SendReply reply) override {
        reply(OpenRouterTranscriptionError(OpenRouterTranscriptionError::Case::requestFailed));
    }
    void waits(const std::string&, FlagReply reply) override { reply(false); }
    void turn(const std::string&, DoneReply reply) override { reply(); }
    void cancel(const std::string&, DoneReply reply) override { reply(); }
    void storeKey(const std::string&, FlagReply reply) override { reply(false); }
    void removeKey(FlagReply reply) override {
        ++removals;
        reply(removes);
    }
    void keyInUse(TextReply reply) override { reply(std::nullopt); }

    const bool removes;
    // Counts removeKey calls and is read with load from the test body; it is atomic.
    std::atomic<int> removals = 0;
};

class DesktopInferenceProgramTest : public ::testing::Test {
  protected:
    // With layoutReads false, every layout read throws, which exercises the warning path in make
    // and in every later read.
    DesktopInferenceProgram::Setting setting(bool layoutReads) {
        const auto folders = layout;
        return {
            .layout =
                [folders, layoutReads] {
                    if (!layoutReads) throw std::runtime_error("no data folder");
                    return folders;
                },
            .credentials = []() -> DesktopInferenceJobs::Credentials {
                // Credentials always throw, so key removal has to answer without them.
                throw std::runtime_error("no keys");
            },
            .engines = engines,
            .busyProbe = nullptr,
            .computerFacts = {},
        };
    }

    testing::ScratchFolder root;
    CompanionApplicationSupportLayout layout{root.path()};
    // Every state folder is answered with unassembled hosts, so no real engine can start in these
    // tests.
    std::shared_ptr<DesktopEngineHosts> engines = std::make_shared<DesktopEngineHosts>(
        [](const std::filesystem::path&) -> DesktopEngineHosts::Hosts {
            return LocalEngineHost::unassembled;
        });
};

TEST_F(DesktopInferenceProgramTest, KeyRemovalAsksTheCloudProgramAndPassesItsAnswerOn) {
    // Four runs: a layout that reads or not, crossed with a cloud that answers true or false.
    for (const bool layoutReads : {true, false}) {
        for (const bool removes : {true, false}) {
            SCOPED_TRACE(::testing::Message() << layoutReads << removes);
            const auto cloud = std::make_shared<KeyRemovingCloud>(removes);
            const auto parts = DesktopInferenceProgram::make(setting(layoutReads), cloud);
            CountingSignal answered;
            std::optional<bool> answer;
            parts.jobs->removeInheritedOpenRouterKey([&](bool done) {
                answer = done;
                answered.release();
            });
            ASSERT_TRUE(answered.tryAcquireFor(hang));
            EXPECT_EQ(answer, removes);
            // Exactly one removal per run: the answer is neither retried nor repeated.
            EXPECT_EQ(cloud->removals.load(), 1);
        }
    }
    // Nothing asked for an engine.
    EXPECT_FALSE(engines->isMade());
}

TEST_F(DesktopInferenceProgramTest, WithoutComputerFactsTheBrokerAnswersNoScore) {
    const auto parts =
        DesktopInferenceProgram::make(setting(true), std::make_shared<KeyRemovingCloud>(false));
    CountingSignal answered;
    // Seeded with a value, so the test can see the reply clear it to none.
    std::optional<Bytes> score = Bytes{1};
    parts.broker->computerScore(false, [&](std::optional<Bytes> document) {
        score = std::move(document);
        answered.release();
    });
    ASSERT_TRUE(answered.tryAcquireFor(hang));
    EXPECT_FALSE(score.has_value());
}

}  // namespace
}  // namespace kavri::desktopinferenceprogramtest
