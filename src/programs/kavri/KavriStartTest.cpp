// Real processes: one kavri runs at a time, without the XDG folders everything lies under $HOME,
// and a call that sends events is answered with no further input.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "channels/relay/DesktopChannel.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri/testing/KavriInstallation.hpp"

namespace kavri::kavristarttest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;
using testing::KavriInstallation;
using Clock = std::chrono::steady_clock;

// Everything kavri printed on standard output.
std::string outputOf(ChildProgram& program) {
    std::string text;
    while (const auto line = program.outputLine(KavriInstallation::patience)) text += *line + "\n";
    return text;
}

TEST(KavriOneCopyTest, ASecondKavriSaysWhichRunsAndEndsLeavingTheFirstAlone) {
    const auto whisperCli = testing::builtWhisperCli();
    if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
    KavriInstallation kavri(*whisperCli);
    kavri.start();
    const auto services = kavri.children();
    ASSERT_EQ(services.size(), 4u) << kavri.logs();
    const auto log = kavri.log("kavri");

    // It ends before it starts anything (a second or so); a copy that ran on would hit the
    // bound, which only a hang reaches on a busy machine.
    const auto second = kavri.startCopy();
    EXPECT_EQ(second->exitStatus(KavriInstallation::patience), 1) << second->errors();
    EXPECT_EQ(second->allErrors(KavriInstallation::patience),
              "kavri already runs; this copy ends (the running one is process " +
                  std::to_string(kavri.pid()) + ")\n");
    EXPECT_EQ(outputOf(*second), "");

    EXPECT_EQ(kavri.children(), services);
    EXPECT_EQ(kavri.log("kavri"), log);
    EXPECT_TRUE(kavri.backend("backendAtRest").contains("result")) << kavri.logs();
}

TEST(KavriFoldersTest, WithoutTheXdgFoldersTheDataAndLogsLieUnderHome) {
    const auto whisperCli = testing::builtWhisperCli();
    if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
    KavriInstallation kavri(*whisperCli);
    kavri.environmentChanges = {{"HOME", kavri.home.path().string()},
                                {"XDG_DATA_HOME", std::nullopt},
                                {"XDG_CACHE_HOME", std::nullopt},
                                {"XDG_CONFIG_HOME", std::nullopt}};
    const auto data = kavri.home.path() / ".local" / "share" / "kavri";

    const auto help = kavri.startCopy({"--help"});
    const auto usage = outputOf(*help);
    EXPECT_EQ(help->exitStatus(KavriInstallation::patience), 0);
    EXPECT_NE(usage.find("\ndata: " + data.string() + "\n"), std::string::npos) << usage;
    EXPECT_NE(usage.find("\nlogs: " + (data / "Logs").string() + "\n"), std::string::npos) << usage;

    kavri.start();
    for (const char* service : KavriInstallation::services) {
        EXPECT_TRUE(testing::awaitPresent(data / "Logs" / (std::string(service) + ".log")))
            << service;
    }
    for (const char* folder : {"Runtime", "SealedJobs", "State", "Recordings"}) {
        EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(kavri.data / "kavri" / "Logs"));
}

// As a person types them, one line at a time with pauses: with the backend events listened to,
// a call whose work sends events is answered right after them, though nothing more is written on
// kavri's input while its reply is awaited. Such a reply comes within a second; the bound only
// spares a loaded machine, as a reply that waited for another line would never come.
TEST(KavriRepliesTest, ACallThatSendsEventsIsAnsweredWithNoFurtherLine) {
    const auto whisperCli = testing::builtWhisperCli();
    if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
    constexpr auto bound = std::chrono::seconds(5);
    KavriInstallation kavri(*whisperCli);
    kavri.start();
    ASSERT_TRUE(kavri.backendEvent("idle")) << kavri.logs();  // the listen's first event

    struct Row {
        const char* method;
        const char* event;
    };
    for (const Row row : {Row{"startBackend", R"({"state":"backend_available"})"},
                          Row{"openPairingWindow", R"({"state":"pair_window"})"}}) {
        const auto before = kavri.backendEventTexts.size();
        const auto written = Clock::now();
        const auto reply =
            kavri.call(std::string(DesktopChannel::backend), row.method, nullptr, bound);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written);
        EXPECT_TRUE(reply.contains("result"))
            << row.method << " answered " << reply.dump() << " after " << waited.count() << " ms\n"
            << kavri.logs();
        const std::vector<std::string> told(kavri.backendEventTexts.begin() + before,
                                            kavri.backendEventTexts.end());
        EXPECT_NE(std::ranges::find(told, std::string(row.event)), told.end()) << row.method;
    }
}

}  // namespace
}  // namespace kavri::kavristarttest
