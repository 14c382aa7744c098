// Real processes: a second kavri-transport started beside a running one ends before it touches
// the data folder; a damaged pairing ledger refuses pairing but leaves the program serving; a
// key write killed before its rename leaves no copy of the key behind after the next start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::kavritransportinstancetest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;

// The bound on each wait for a child's output line or exit.
constexpr auto patience = std::chrono::seconds(30);

// Asks the system for a free loopback port by listening on port 0 and reports the number it chose.
std::uint16_t unusedPort() {
    return TcpSockets::localPort(TcpSockets::listen("127.0.0.1", 0));
}

// Each test gets its own copy of the program and its own home, so no data, runtime folder or ports
// are shared between tests.
struct Installation {
    testing::ScratchFolder programs;
    testing::ScratchFolder home;
    // Declared after home, which member order initializes first, since the path is built from it.
    fs::path state = home.path() / "data" / "kavri" / "State";

    Installation() {
        fs::copy_file(ownProgramFolder() / "kavri-transport", programs.path() / "kavri-transport");
        fs::create_directory(home.path() / "runtime");
        // The runtime folder is owner-only, as the XDG specification expects of a runtime
        // directory.
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    }

    // The program, with the test seams' variables of seams set as well.
    std::unique_ptr<ChildProgram> start(
        const std::map<std::string, std::optional<std::string>>& seams = {}) const {
        auto variables = environment;
        // insert keeps a key already in environment, so seams can only add variables the base set
        // lacks.
        variables.insert(seams.begin(), seams.end());
        return std::make_unique<ChildProgram>(programs.path() / "kavri-transport",
                                              std::vector<std::string>{},
                                              ChildProgram::environmentWith(variables));
    }

    const std::map<std::string, std::optional<std::string>> environment = {
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
        {"KAVRI_PARENT_PID", std::nullopt},
        {"KAVRI_TEST_PHONE_ADDRESS", "127.0.0.1"},
        {"KAVRI_TEST_PAIRING_PORT", std::to_string(unusedPort())},
        {"KAVRI_TEST_LINK_PORT", std::to_string(unusedPort())},
    };
};

// The log line a copy writes once it serves; each start is awaited on it.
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
    // The second copy must end with status 1 on its own, without being killed.
    EXPECT_EQ(second->exitStatus(patience), std::optional(1)) << second->errors();
    EXPECT_TRUE(second->awaitError("kavri-transport already runs; this copy ends", patience));
    EXPECT_TRUE(fs::exists(unfinished));
    // A zero wait only checks that the first copy still runs, without blocking.
    EXPECT_FALSE(first->exitStatus(std::chrono::milliseconds(0)).has_value());
}

TEST(KavriTransportInstance, ADamagedPairingLedgerLeavesTheProgramServing) {
    const Installation installation;
    fs::create_directories(installation.state);
    // Makes each folder from State up to, but not including, home owner-only.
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

TEST(KavriTransportInstance, AKeyWriteKilledAtItsRenameLeavesNoTemporaryFileAfterTheNextStart) {
    const Installation installation;
    const auto secrets = installation.home.path() / "data" / "kavri" / "Secrets";
    const auto hidden = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(secrets)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".")) names.push_back(name);
        }
        return names;
    };
    const auto stop = installation.programs.path() / "stop-key-write";
    { std::ofstream(stop) << "stop"; }
    // The stop file exists before the start, so the program's first key write halts before its
    // rename.
    const auto killed = installation.start({{"KAVRI_TEST_STOP_KEY_WRITE", stop.string()}});
    // Exit status 9 is what this test expects of a copy halted at the key write's rename.
    ASSERT_EQ(killed->exitStatus(patience), std::optional(9)) << killed->errors();
    const auto left = hidden();
    ASSERT_EQ(left.size(), 1u) << "the key's write ended before its rename";
    // Maps the hidden temporary name to the file it was writing; that file must not exist yet,
    // since its rename never ran.
    const auto item = AtomicFileWriter::leftoverTarget(left.front());
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(fs::exists(secrets / *item));

    const auto next = installation.start();
    ASSERT_TRUE(next->awaitError(serving, patience)) << next->errors();
    // The next start removes the leftover and writes the key itself.
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(secrets / *item)) << "the key is made";
}

}  // namespace
}  // namespace kavri::kavritransportinstancetest
