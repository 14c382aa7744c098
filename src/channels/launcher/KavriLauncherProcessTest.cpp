// Real processes: the built launcher is copied into a scratch program folder beside stand-ins
// named as the service programs, started with one end of a socket pair as its standard input
// and output, and driven through the app's launcher client on the other end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "channels/launcher/DesktopLauncherClient.hpp"
#include "channels/relay/DesktopFileHandleStream.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ScratchFolder.hpp"

// The test's own environment, read by start() and filtered before the launcher gets it.
extern char** environ;

namespace kavri::kavrilauncherprocesstest {
namespace {

using namespace std::chrono_literals;
using Request = DesktopLauncherRequest;

// A bound that only a hang exceeds.
constexpr auto patience = 30s;

// Whether the process behind a pidfd ends within the bound.
bool endsInTime(const FileDescriptor& process) {
    // A pidfd reads as ready once its process has ended, so poll returns 1 then and 0 when the
    // bound runs out first.
    pollfd watched{process.get(), POLLIN, 0};
    // The 30 s bound becomes 30000 ms, well within poll's int timeout.
    return ::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    // A file that cannot be opened reads as an empty string, since the stream iterator starts at
    // its end.
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

void writeScript(const std::filesystem::path& path, const std::string& body) {
    // The temporary stream is flushed and closed at the end of this statement, before the
    // owner-only permissions make the script executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Each test gets two fresh scratch folders, a program folder filled in SetUp and its own launcher
// process, ended in TearDown.
class KavriLauncherLongTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto built = ownProgramFolder();
        std::filesystem::copy_file(built / "kavri-launcher", programs / "kavri-launcher");
        std::filesystem::copy_file(built / "kavri-test-service", programs / "kavri-cloud");
        writeScript(programs / "kavri-transport", "exit 0");
        writeScript(programs / "kavri-recordings", "exit 127");
        writeScript(programs / "kavri-inference", "ulimit -c 0\nkill -ILL $$");
        std::filesystem::create_directory(scratch.path() / "bin");
        writeScript(scratch.path() / "bin" / "xdg-open",
                    "printf '%s' \"$1\" > \"$KAVRI_TEST_OPENED.part\" && "
                    "mv \"$KAVRI_TEST_OPENED.part\" \"$KAVRI_TEST_OPENED\"");
        start();
    }
    void TearDown() override {
        // The client is closed before the kill so the launcher sees the app's end go first.
        if (client) client->close();
        // A pid of 0 means launcherExitStatus has already reaped the launcher, so no stale pid is
        // signalled.
        if (launcher > 0) {
            ::kill(launcher, SIGKILL);
            ::waitpid(launcher, nullptr, 0);
        }
    }

    void start() {
        std::vector<std::string> variables;
        // Inherited XDG_, KAVRI_ and PATH entries are dropped so that only the scratch values set
        // below reach the launcher.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable(*entry);
            if (variable.rfind("XDG_", 0) != 0 && variable.rfind("KAVRI_", 0) != 0 &&
                variable.rfind("PATH=", 0) != 0) {
                variables.push_back(variable);
            }
        }
        const auto root = scratch.path();
        variables.push_back("PATH=" + (root / "bin").string() + ":/usr/bin:/bin");
        variables.push_back("XDG_DATA_HOME=" + (root / "data").string());
        variables.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        variables.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
        variables.push_back("KAVRI_TEST_OPENED=" + opened.string());
        // Only the runtime folder is made here; the data and config folders are left for the
        // launcher to create.
        std::filesystem::create_directory(root / "run");
        std::vector<char*> envp;
        // envp points into the strings of variables, which stay alive in this scope until after
        // posix_spawn.
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);

        int pair[2];
        // Both ends are close-on-exec; the launcher gets its end only through the two dup2
        // actions, whose target descriptors do not keep that flag.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        FileDescriptor app(pair[0]), launcherEnd(pair[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, launcherEnd.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, launcherEnd.get(), STDOUT_FILENO);
        std::string path = (programs / "kavri-launcher").string();
        char* argv[] = {path.data(), nullptr};
        // The pid is kept in launcher so TearDown and launcherExitStatus can reap it; ASSERT
        // failures here only leave start(), and SetUp then returns.
        ASSERT_EQ(::posix_spawn(&launcher, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The client owns the app's end; patience serves as both of its time bounds.
        client =
            DesktopLauncherClient::make(DesktopFileHandleStream::overSocket(std::move(app), "app"),
                                        nullptr, {patience, patience});
    }

    // The end the launcher reports for a program it started.
    DesktopProgramEnd endOf(const std::string& program) {
        // The promise is shared with the callback so that a late report, after a timed-out wait,
        // still has a live promise to fill.
        const auto handle = client->launch(programs / program);
        auto promise = std::make_shared<std::promise<DesktopProgramEnd>>();
        client->watch(handle, [promise](DesktopProgramEnd end) { promise->set_value(end); });
        auto end = promise->get_future();
        EXPECT_EQ(end.wait_for(patience), std::future_status::ready) << program;
        return end.get();
    }

    int launcherExitStatus() {
        // Waiting on the pidfd first turns a hung launcher into a failure after patience instead
        // of a blocking waitpid.
        EXPECT_TRUE(endsInTime(openProcess(launcher)));
        int status = 0;
        EXPECT_EQ(::waitpid(launcher, &status, 0), launcher);
        // Marks the launcher reaped so TearDown does not kill it again.
        launcher = 0;
        // A launcher ended by a signal yields -1, which cannot equal an exit status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testing::ScratchFolder scratch;
    testing::ScratchFolder programsFolder;
    // Members initialize in declaration order, so the two scratch folders exist before programs
    // and opened are taken from them.
    std::filesystem::path programs = programsFolder.path();
    std::filesystem::path opened = scratch.path() / "opened";
    pid_t launcher = 0;
    std::shared_ptr<DesktopLauncherClient> client;
};

TEST_F(KavriLauncherLongTest, StartsOnlyServiceProgramsAndReportsHowTheyEnded) {
    EXPECT_EQ(endOf("kavri-transport"), DesktopProgramEnd::ended());
    EXPECT_EQ(endOf("kavri-recordings"), DesktopProgramEnd::cannotLoad("loader-failed"));
    EXPECT_EQ(endOf("kavri-inference"), DesktopProgramEnd::cannotLoad("illegal-instruction"));
    // Each refused name is echoed back in the answer: a parent step, an absolute path, the
    // launcher itself, a trailing slash, a leading "./", a near-miss suffix, the full path of a
    // real service and an empty name.
    const std::vector<std::string> refused = {"../x",
                                              "/bin/sh",
                                              "kavri-launcher",
                                              "kavri-cloud/",
                                              "./kavri-cloud",
                                              "kavri-cloudx",
                                              (programs / "kavri-cloud").string(),
                                              ""};
    for (const auto& program : refused) {
        EXPECT_EQ(client->ask(Request::start(program), patience),
                  DesktopLauncherAnswer::refused(program))
            << program;
    }
}

TEST_F(KavriLauncherLongTest, BrowsesHttpsOnlyAndServesAutostartLogsAndTheHeadlessRest) {
    EXPECT_FALSE(client->browse("http://example.com/"));
    EXPECT_FALSE(client->browse("file:///etc/passwd"));
    // Only this https address is opened; its space and shell characters must reach xdg-open
    // unchanged.
    EXPECT_TRUE(client->browse("https://example.com/a b?c=$(id)"));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // xdg-open's stand-in runs on its own
    }
    EXPECT_EQ(readText(opened), "https://example.com/a b?c=$(id)");

    // The entry lands under the XDG_CONFIG_HOME that start() gave the launcher.
    const auto entry = scratch.path() / "config" / "autostart" / "dk.ulvmarkhaven.kavri.desktop";
    EXPECT_EQ(client->autostartStatus(), "notRegistered");
    EXPECT_EQ(client->setAutostart(true), "enabled");
    // The Exec line names the app's program "kavri" in the same folder as the launcher copy.
    EXPECT_NE(readText(entry).find("Exec=\"" + (programs / "kavri").string() + "\"\n"),
              std::string::npos);
    EXPECT_EQ(client->setAutostart(false), "notRegistered");
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Icon, notice and the three file dialogs are expected to answer false or empty in this test
    // environment.
    EXPECT_FALSE(client->showIcon("Kavri", "Open", "Quit"));
    EXPECT_EQ(client->ask(Request::hideIcon(), patience),
              DesktopLauncherAnswer::plain(DesktopLauncherAnswer::Case::iconHidden));
    EXPECT_FALSE(client->showNotice("hello"));
    std::promise<std::optional<std::filesystem::path>> saved, picked;
    std::promise<bool> placed;
    client->save("notes.txt", [&](auto path) { saved.set_value(path); });
    client->pick([&](auto path) { picked.set_value(path); });
    client->place("/tmp/x", [&](bool done) { placed.set_value(done); });
    EXPECT_EQ(saved.get_future().get(), std::nullopt);
    EXPECT_EQ(picked.get_future().get(), std::nullopt);
    EXPECT_FALSE(placed.get_future().get());

    const auto lines = client->logs(patience);
    ASSERT_TRUE(lines);
    bool served = false;
    for (const auto& line : *lines)
        served = served || line.find("serves the app") != std::string::npos;
    EXPECT_TRUE(served);
    // The log file sits under the XDG_DATA_HOME given in start(); forgetLogs must remove it.
    const auto logFile = scratch.path() / "data" / "kavri" / "Logs" / "kavri-launcher.log";
    EXPECT_TRUE(std::filesystem::exists(logFile));
    EXPECT_TRUE(client->forgetLogs());
    EXPECT_FALSE(std::filesystem::exists(logFile));
}

TEST_F(KavriLauncherLongTest, ClosingTheAppsEndEndsTheLauncherThenItsPrograms) {
    const auto handle = client->launch(programs / "kavri-cloud");
    // The dynamic_cast throws std::bad_cast if launch did not return a started program.
    const auto pid = dynamic_cast<DesktopLauncherClient::Started&>(*handle).pid();
    const FileDescriptor service = openProcess(static_cast<pid_t>(pid));
    ASSERT_TRUE(service.valid());
    // The service serves on until its starter, the launcher, is gone.
    pollfd watched{service.get(), POLLIN, 0};
    // A poll result of 0 after 100 ms shows the service is still running.
    EXPECT_EQ(::poll(&watched, 1, 100), 0);

    std::promise<DesktopProgramEnd> ended;
    client->watch(handle, [&](DesktopProgramEnd end) { ended.set_value(end); });
    // Closing the app's end should end the launcher with status 0, report the service's end to the
    // watcher and then end the service, which was given KAVRI_PARENT_PID.
    client->close();
    EXPECT_EQ(launcherExitStatus(), 0);
    EXPECT_EQ(ended.get_future().get(), DesktopProgramEnd::ended());
    EXPECT_TRUE(endsInTime(service));
}

}  // namespace
}  // namespace kavri::kavrilauncherprocesstest
