// Real processes: a second kavri-transport started beside a running one ends before it touches
// the data folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/system/PeerIdentity.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::kavritransportinstancetest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;

constexpr auto patience = std::chrono::seconds(30);

std::uint16_t unusedPort() {
    return TcpSockets::localPort(TcpSockets::listen("127.0.0.1", 0));
}

TEST(KavriTransportInstance, ASecondCopyEndsTouchingNothing) {
    const testing::ScratchFolder programs;
    const testing::ScratchFolder home;
    fs::copy_file(ownProgramFolder() / "kavri-transport", programs.path() / "kavri-transport");
    fs::create_directory(home.path() / "runtime");
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    const auto environment = ChildProgram::environmentWith({
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
        {"KAVRI_PARENT_PID", std::nullopt},
        {"KAVRI_TEST_PHONE_ADDRESS", "127.0.0.1"},
        {"KAVRI_TEST_PAIRING_PORT", std::to_string(unusedPort())},
        {"KAVRI_TEST_LINK_PORT", std::to_string(unusedPort())},
    });
    ChildProgram first(programs.path() / "kavri-transport", {}, environment);
    ASSERT_TRUE(first.awaitError("serves its endpoint kavri-transport.sock", patience))
        << first.errors();

    // A folder the launch clean-up removes: left alone while the first copy runs.
    const auto unfinished = home.path() / "data" / "kavri" / "SealedJobs" / std::string(32, '7');
    fs::create_directory(unfinished);
    fs::permissions(unfinished, fs::perms::owner_all);

    ChildProgram second(programs.path() / "kavri-transport", {}, environment);
    EXPECT_EQ(second.exitStatus(patience), std::optional(1)) << second.errors();
    EXPECT_TRUE(second.awaitError("kavri-transport already runs; this copy ends", patience));
    EXPECT_TRUE(fs::exists(unfinished));
    EXPECT_FALSE(first.exitStatus(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace kavri::kavritransportinstancetest
