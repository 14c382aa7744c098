// Real processes: a second kavri-transport started beside a running one ends before it touches
// the data folder; a damaged pairing ledger refuses pairing but leaves the program serving.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

struct Installation {
    testing::ScratchFolder programs;
    testing::ScratchFolder home;
    fs::path state = home.path() / "data" / "kavri" / "State";

    Installation() {
        fs::copy_file(ownProgramFolder() / "kavri-transport", programs.path() / "kavri-transport");
        fs::create_directory(home.path() / "runtime");
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    }

    std::unique_ptr<ChildProgram> start() const {
        return std::make_unique<ChildProgram>(programs.path() / "kavri-transport",
                                              std::vector<std::string>{}, environment);
    }

    const std::vector<std::string> environment = ChildProgram::environmentWith({
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
        {"KAVRI_PARENT_PID", std::nullopt},
        {"KAVRI_TEST_PHONE_ADDRESS", "127.0.0.1"},
        {"KAVRI_TEST_PAIRING_PORT", std::to_string(unusedPort())},
        {"KAVRI_TEST_LINK_PORT", std::to_string(unusedPort())},
    });
};

const std::string serving = "serves its endpoint kavri-transport.sock";

TEST(KavriTransportInstance, ASecondCopyEndsTouchingNothing) {
    const Installation installation;
    const auto first = installation.start();
    ASSERT_TRUE(first->awaitError(serving, patience)) << first->errors();

    // A folder the launch clean-up removes: left alone while the first copy runs.
    const auto unfinished =
        installation.home.path() / "data" / "kavri" / "SealedJobs" / std::string(32, '7');
    fs::create_directory(unfinished);
    fs::permissions(unfinished, fs::perms::owner_all);

    const auto second = installation.start();
    EXPECT_EQ(second->exitStatus(patience), std::optional(1)) << second->errors();
    EXPECT_TRUE(second->awaitError("kavri-transport already runs; this copy ends", patience));
    EXPECT_TRUE(fs::exists(unfinished));
    EXPECT_FALSE(first->exitStatus(std::chrono::milliseconds(0)).has_value());
}

TEST(KavriTransportInstance, ADamagedPairingLedgerLeavesTheProgramServing) {
    const Installation installation;
    fs::create_directories(installation.state);
    for (auto folder = installation.state; folder != installation.home.path();
         folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms::owner_all);
    }
    const auto ledger = installation.state / "pairing-replay.v1.json";
    { std::ofstream(ledger) << "[not a ledger"; }
    fs::permissions(ledger, fs::perms::owner_read | fs::perms::owner_write);

    const auto transport = installation.start();
    EXPECT_TRUE(transport->awaitError(serving, patience)) << transport->errors();
}

}  // namespace
}  // namespace kavri::kavritransportinstancetest
