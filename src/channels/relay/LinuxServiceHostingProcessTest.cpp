// Real processes: the test service and client programs (built beside this test program) are
// copied into a scratch program folder under the service programs' names and run with a
// scratch runtime folder.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include "platform/testing/ScratchFolder.hpp"

extern char** environ;

namespace kavri::linuxservicehostingprocesstest {
namespace {

using std::chrono::steady_clock;
using testing::ScratchFolder;

// A bound that only a hang exceeds.
constexpr std::chrono::seconds patience{30};

int remainingMilliseconds(steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// A started program, its standard streams as pipes.
class Child {
  public:
    Child(const std::filesystem::path& program, std::vector<std::string> arguments,
          const std::vector<std::string>& environment) {
        auto [inRead, inWrite] = makePipe();
        auto [outRead, outWrite] = makePipe();
        auto [errRead, errWrite] = makePipe();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
        std::string path = program.string();
        arguments.insert(arguments.begin(), path);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables = environment;
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int failure =
            ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failure != 0) throw std::runtime_error("cannot start " + path);
        input_ = std::move(inWrite);
        output_ = std::move(outRead);
        errors_ = std::move(errRead);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    void closeInput() { input_.reset(); }

    // Standard error up to the first line that begins with text (all of it read so far);
    // fails the test when the stream ends or the bound passes first.
    std::string waitForError(const std::string& text) { return waitFor(errors_, errorText_, text); }
    std::string waitForOutputLine() { return waitFor(output_, outputText_, ""); }
    // The exit status, waited for with a bound; -1 when the program did not end normally.
    int exitStatus() {
        const FileDescriptor process = openProcess(pid_);
        pollfd watched{process.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&watched, 1, static_cast<int>(patience.count() * 1000)), 1) << "hang";
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Everything left on standard error once the program has ended.
    std::string restOfErrors() {
        readAll(errors_, errorText_, "\n\n\n");
        return errorText_;
    }

  private:
    static bool holdsLine(const std::string& text, const std::string& begin) {
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\n', start);
            if (end == std::string::npos) return false;
            if (text.compare(start, begin.size(), begin) == 0) return true;
            start = end + 1;
        }
        return false;
    }
    static std::string waitFor(const FileDescriptor& from, std::string& text,
                               const std::string& begin) {
        readAll(from, text, begin);
        EXPECT_TRUE(holdsLine(text, begin)) << "no line beginning \"" << begin << "\" in:\n"
                                            << text;
        return text;
    }
    static void readAll(const FileDescriptor& from, std::string& text, const std::string& begin) {
        const auto deadline = steady_clock::now() + patience;
        std::array<std::uint8_t, 4096> buffer{};
        while (!holdsLine(text, begin)) {
            pollfd watched{from.get(), POLLIN, 0};
            if (::poll(&watched, 1, remainingMilliseconds(deadline)) != 1) return;
            const std::size_t count = readSome(from, buffer);
            if (count == 0) return;
            text.append(buffer.begin(), buffer.begin() + static_cast<long>(count));
        }
    }

    pid_t pid_ = 0;
    FileDescriptor input_;
    FileDescriptor output_;
    FileDescriptor errors_;
    std::string outputText_;
    std::string errorText_;
};

class LinuxServiceHostingLongTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto built = ownProgramFolder();
        std::filesystem::copy_file(built / "kavri-test-service", programs / "kavri-cloud");
        // Two copies of one client: a listed peer of the cloud program and an unlisted one.
        std::filesystem::copy_file(built / "kavri-test-client", programs / "kavri-transport");
        std::filesystem::copy_file(built / "kavri-test-client", programs / "kavri-launcher");
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "XDG_RUNTIME_DIR=", 16) != 0 &&
                std::strncmp(*entry, "KAVRI_PARENT_PID=", 17) != 0) {
                environment.emplace_back(*entry);
            }
        }
        environment.push_back("XDG_RUNTIME_DIR=" + scratchRuntime.path().string());
    }

    std::unique_ptr<Child> startService() {
        auto child = std::make_unique<Child>(programs / "kavri-cloud", std::vector<std::string>{},
                                             environment);
        return child;
    }
    std::unique_ptr<Child> startServing() {
        auto service = startService();
        service->waitForError("host: kavri-cloud serves its endpoint kavri-cloud.sock");
        return service;
    }
    // Runs a client copy's call of the cloud program: its exit status and printed line.
    std::pair<int, std::string> call(const std::string& client) {
        Child child(programs / client, {"call", "kavri-cloud"}, environment);
        const std::string line = child.waitForOutputLine();
        return {child.exitStatus(), line};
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

    EXPECT_EQ(call("kavri-transport"), std::make_pair(0, std::string("kavri-transport\n")));
    service->waitForError("test: connection from kavri-transport");

    // A copy of the same client under a name the cloud program does not serve.
    EXPECT_EQ(call("kavri-launcher"), std::make_pair(4, std::string("refused\n")));
    service->waitForError("host: kavri-cloud refused a connection from process ");

    // This test program is no program at all.
    const FileDescriptor socket = UnixSockets::connect(runtime / "kavri-cloud.sock");
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(readSome(socket, buffer), 0u);
}

TEST_F(LinuxServiceHostingLongTest, SecondInstanceExitsOneAndTheFirstServesOn) {
    auto first = startServing();
    auto second = startService();
    EXPECT_EQ(second->exitStatus(), 1);
    EXPECT_NE(second->restOfErrors().find("host: kavri-cloud cannot serve its endpoint "
                                          "kavri-cloud.sock: "),
              std::string::npos);
    EXPECT_EQ(call("kavri-transport").first, 0);
}

TEST_F(LinuxServiceHostingLongTest, SocketOfAKilledInstanceIsReplaced) {
    auto killed = startServing();
    ::kill(killed->pid(), SIGKILL);
    EXPECT_EQ(killed->exitStatus(), -1);
    EXPECT_TRUE(std::filesystem::exists(runtime / "kavri-cloud.sock"));
    EXPECT_EQ(call("kavri-transport").first, 3);  // nobody answers there

    auto next = startServing();
    EXPECT_EQ(call("kavri-transport"), std::make_pair(0, std::string("kavri-transport\n")));
}

TEST_F(LinuxServiceHostingLongTest, StarterEndingStopsTheServiceWithStatusZero) {
    // The service outlives its starter; this process adopts it to learn its exit status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Child starter(programs / "kavri-transport", {"start", (programs / "kavri-cloud").string()},
                  environment);
    const pid_t service = std::stoi(starter.waitForOutputLine());
    starter.waitForError("host: kavri-cloud serves its endpoint kavri-cloud.sock");
    starter.closeInput();
    EXPECT_EQ(starter.exitStatus(), 0);

    const FileDescriptor process = openProcess(service);
    pollfd watched{process.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, static_cast<int>(patience.count() * 1000)), 1);
    int status = -1;
    EXPECT_EQ(::waitpid(service, &status, 0), service);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The service's standard error is the starter's.
    const std::string errors = starter.restOfErrors();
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
    Child client(programs / "kavri-transport", {"call", "kavri-cloud"}, environment);
    const FileDescriptor accepted = UnixSockets::accept(endpoint.listener());
    EXPECT_EQ(client.waitForOutputLine(), "unreachable\n");
    EXPECT_EQ(client.exitStatus(), 3);
    client.waitForError("host: refused the endpoint of kavri-cloud");
}

}  // namespace
}  // namespace kavri::linuxservicehostingprocesstest
