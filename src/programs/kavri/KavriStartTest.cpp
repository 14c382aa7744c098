// Real processes: one kavri runs at a time, and without the XDG folders everything lies under
// $HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri/testing/KavriInstallation.hpp"

namespace kavri::kavristarttest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;
using testing::KavriInstallation;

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

}  // namespace
}  // namespace kavri::kavristarttest
