// Real processes: the test service and client programs (built beside this test program) are
// copied into a scratch program folder under the service programs' names and run with a
// scratch runtime folder.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "channels/relay/LinuxServiceHosting.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/UnixSocketEndpoint.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::linuxservicehostingprocesstest {
namespace {

using std::chrono::steady_clock;
using testing::ChildProgram;
using testing::ScratchFolder;

// A bound that only a hang exceeds.
constexpr std::chrono::seconds patience{30};
const std::string serving = "host: kavri-cloud serves its endpoint kavri-cloud.sock";

class LinuxServiceHostingLongTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto built = ownProgramFolder();
        std::filesystem::copy_file(built / "kavri-test-service", programs / "kavri-cloud");
        // Two copies of one client: a listed peer of the cloud program and an unlisted one.
        std::filesystem::copy_file(built / "kavri-test-client", programs / "kavri-transport");
        std::filesystem::copy_file(built / "kavri-test-client", programs / "kavri-launcher");
        environment =
            ChildProgram::environmentWith({{"XDG_RUNTIME_DIR", scratchRuntime.path().string()},
                                           {"KAVRI_PARENT_PID", std::nullopt}});
    }

    std::unique_ptr<ChildProgram> startService() {
        return std::make_unique<ChildProgram>(programs / "kavri-cloud", std::vector<std::string>{},
                                              environment);
    }
    std::unique_ptr<ChildProgram> startServing() {
        auto service = startService();
        EXPECT_TRUE(service->awaitError(serving, patience)) << service->errors();
        return service;
    }
    // Runs a client copy's call of the cloud program: its exit status and printed line.
    std::pair<std::optional<int>, std::string> call(const std::string& client) {
        ChildProgram child(programs / client, {"call", "kavri-cloud"}, environment);
        const std::string line = child.outputLine(patience).value_or("");
        return {child.exitStatus(patience), line};
    }

    ScratchFolder programs;
    ScratchFolder scratchRuntime;
    std::filesystem::path runtime = scratchRuntime.path() / "kavri";
    std::vector<std::string> environment;
};

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(LinuxServiceHostingLongTest, ListedPeerIsServedAndEveryOtherProcessRefused) {
    auto service = startServing();
    EXPECT_EQ(modeOf(runtime), 0700u);
    EXPECT_EQ(modeOf(runtime / "kavri-cloud.sock"), 0600u);

    EXPECT_EQ(call("kavri-transport"),
              std::make_pair(std::optional(0), std::string("kavri-transport")));
    EXPECT_TRUE(service->awaitError("test: connection from kavri-transport", patience));

    // A copy of the same client under a name the cloud program does not serve.
    EXPECT_EQ(call("kavri-launcher"), std::make_pair(std::optional(4), std::string("refused")));
    EXPECT_TRUE(
        service->awaitError("host: kavri-cloud refused a connection from process ", patience));

    // This test program is no program at all.
    const FileDescriptor socket = UnixSockets::connect(runtime / "kavri-cloud.sock");
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(readSome(socket, buffer), 0u);
}

TEST_F(LinuxServiceHostingLongTest, SecondInstanceExitsOneAndTheFirstServesOn) {
    auto first = startServing();
    auto second = startService();
    EXPECT_EQ(second->exitStatus(patience), 1);
    EXPECT_NE(second->allErrors(patience).find("host: kavri-cloud cannot serve its endpoint "
                                               "kavri-cloud.sock: "),
              std::string::npos);
    EXPECT_EQ(call("kavri-transport").first, 0);
}

TEST_F(LinuxServiceHostingLongTest, SocketOfAKilledInstanceIsReplaced) {
    auto killed = startServing();
    ::kill(killed->pid(), SIGKILL);
    EXPECT_EQ(killed->exitStatus(patience), -1);
    EXPECT_TRUE(std::filesystem::exists(runtime / "kavri-cloud.sock"));
    EXPECT_EQ(call("kavri-transport").first, 3);  // nobody answers there

    auto next = startServing();
    EXPECT_EQ(call("kavri-transport"),
              std::make_pair(std::optional(0), std::string("kavri-transport")));
}

TEST_F(LinuxServiceHostingLongTest, StarterEndingStopsTheServiceWithStatusZero) {
    // The service outlives its starter; this process adopts it to learn its exit status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ChildProgram starter(programs / "kavri-transport",
                         {"start", (programs / "kavri-cloud").string()}, environment);
    const pid_t service = std::stoi(starter.outputLine(patience).value_or("0"));
    EXPECT_TRUE(starter.awaitError(serving, patience));
    starter.closeInput();
    EXPECT_EQ(starter.exitStatus(patience), 0);

    const FileDescriptor process = openProcess(service);
    pollfd watched{process.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, static_cast<int>(patience.count() * 1000)), 1);
    int status = -1;
    EXPECT_EQ(::waitpid(service, &status, 0), service);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The service's standard error is the starter's.
    const std::string errors = starter.allErrors(patience);
    const auto ended = errors.find("host: kavri-cloud ends: the app that started it ended\n");
    EXPECT_NE(ended, std::string::npos) << errors;
    EXPECT_NE(errors.find("test: stopped\n", ended), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(runtime / "kavri-cloud.sock"));
}

TEST_F(LinuxServiceHostingLongTest, ClientRefusesAServerThatIsNotTheListedProgram) {
    // This test program takes the cloud program's endpoint.
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto endpoint = UnixSocketEndpoint::take(runtime, "kavri-cloud");
    ChildProgram client(programs / "kavri-transport", {"call", "kavri-cloud"}, environment);
    const FileDescriptor accepted = UnixSockets::accept(endpoint.listener());
    EXPECT_EQ(client.outputLine(patience), "unreachable");
    EXPECT_EQ(client.exitStatus(patience), 3);
    EXPECT_TRUE(client.awaitError("host: refused the endpoint of kavri-cloud", patience));
}

}  // namespace
}  // namespace kavri::linuxservicehostingprocesstest
