// Real processes: the built kavri program and its library in a scratch install folder beside
// stand-in service programs (the relay hosting's test service, serving through the real
// hosting, and a cloud program that cannot load), with the XDG folders in a scratch folder.
// The test plays the interface on kavri's standard input and output.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/launcher/DesktopProgramStarter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/ProcessHandle.hpp"
#include "platform/system/SpawnedProgram.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A bound that only a hang exceeds.
constexpr auto kavriPatience = 30s;

const std::string kavriBackendEvents(DesktopChannel::backendEvents);

void kavriWriteScript(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class KavriHostLongTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto built = ownProgramFolder();
        std::filesystem::copy_file(built / "kavri", programs / "kavri");
        std::filesystem::copy_file(built / "libkavri.so", programs / "libkavri.so");
        for (const char* service : {"kavri-transport", "kavri-recordings", "kavri-inference"})
            std::filesystem::copy_file(built / "kavri-test-service", programs / service);
        kavriWriteScript(programs / "kavri-cloud", "echo run >> \"$KAVRI_TEST_RUNS\"\nexit 127");
        std::filesystem::create_directory(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);

        auto environment = DesktopProgramStarter::currentEnvironment();
        for (auto entry = environment.begin(); entry != environment.end();) {
            const bool ours =
                entry->first.rfind("XDG_", 0) == 0 || entry->first.rfind("KAVRI_", 0) == 0;
            entry = ours ? environment.erase(entry) : std::next(entry);
        }
        environment["XDG_DATA_HOME"] = (root / "data").string();
        environment["XDG_CONFIG_HOME"] = (root / "config").string();
        environment["XDG_RUNTIME_DIR"] = (root / "run").string();
        environment["KAVRI_TEST_RUNS"] = runs.string();
        environment["KAVRI_TEST_FLOOD_DONE"] = floodDone.string();
        // What kavri may hold for the interface before it keeps only the latest: small, so that
        // a few thousand events show it.
        environment["KAVRI_TEST_OUTPUT_BOUND"] = std::to_string(64 * 1024);
        // Freed memory is reused at once, so that kavri's resident size shows what it holds.
        environment["ASAN_OPTIONS"] = environment["ASAN_OPTIONS"] + ":quarantine_size_mb=0";

        auto [near, far] = UnixSockets::pair();
        interface = std::move(near);
        SpawnRequest request;
        request.executable = programs / "kavri";
        request.environment = environment;
        request.standardInput = far.get();
        request.standardOutput = far.get();
        kavri = SpawnedProgram::start(request, {});
    }

    void send(const Json& line) { sendText(line.dump()); }
    void sendText(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(interface.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }

    // The next line kavri writes; none when it writes none within the bound.
    std::optional<Json> nextLine() {
        const auto deadline = steady_clock::now() + kavriPatience;
        while (true) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                const auto line = JsonReader::plain(pending.substr(0, end), 64);
                pending.erase(0, end + 1);
                EXPECT_TRUE(line) << "not JSON";
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - steady_clock::now());
            pollfd watched{interface.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            char buffer[4096];
            const auto count = ::read(interface.get(), buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // The next line that holds key (others are passed over); null when none comes.
    Json lineWith(const std::string& key) {
        while (const auto line = nextLine())
            if (line->contains(key)) return *line;
        return Json();
    }

    // Fails the test (checked by the caller through HasFatalFailure) when path does not come.
    void awaitFile(const std::filesystem::path& path) {
        const auto deadline = steady_clock::now() + kavriPatience;
        while (!std::filesystem::exists(path) && steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);  // the program makes it on its own
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
    }

    // Whether kavri's log holds text within the bound.
    bool awaitLog(const std::string& text) const {
        const auto deadline = steady_clock::now() + kavriPatience;
        while (steady_clock::now() < deadline) {
            const auto log = WholeFile::read(root / "data" / "kavri" / "Logs" / "kavri.log",
                                             1 << 20, WholeFile::Longer::cut);
            if (log && log->find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);  // kavri writes it on its own
        }
        return false;
    }

    // kavri's resident memory in bytes (0 when it cannot be read).
    std::size_t residentBytes() const {
        std::ifstream status("/proc/" + std::to_string(kavri->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
        }
        return 0;
    }

    std::map<std::string, pid_t> children() {
        return testing::ChildProgram::childrenOf(kavri->pid());
    }

    pid_t awaitChild(const std::string& program, pid_t other) {
        const auto deadline = steady_clock::now() + kavriPatience;
        while (steady_clock::now() < deadline) {
            const auto now = children();
            if (const auto found = now.find(program); found != now.end() && found->second != other)
                return found->second;
            std::this_thread::sleep_for(10ms);  // the restart waits on its own timer
        }
        ADD_FAILURE() << program << " did not start";
        return 0;
    }

    testing::ScratchFolder scratch;
    testing::ScratchFolder install;
    std::filesystem::path root = scratch.path();
    std::filesystem::path programs = install.path();
    std::filesystem::path runs = scratch.path() / "cloud-runs";
    std::filesystem::path floodDone = scratch.path() / "flood-done";
    FileDescriptor interface;
    std::string pending;
    std::unique_ptr<SpawnedProgram> kavri;
};

TEST_F(KavriHostLongTest, ServesRestartsMarksDamageAndQuitsLeavingNoChild) {
    awaitFile(root / "run" / "kavri" / "kavri-transport.sock");
    awaitFile(root / "run" / "kavri" / "kavri-recordings.sock");
    ASSERT_FALSE(HasFatalFailure());

    send({{"channel", kavriBackendEvents}, {"method", "listen"}});
    std::set<std::string> states;
    bool replied = false;
    while (!(replied && states.contains(R"({"state":"backend_stopped"})") &&
             states.contains(R"({"state":"backend_damaged"})"))) {
        const auto line = nextLine();
        ASSERT_TRUE(line) << "states so far: " << states.size();
        if (line->contains("reply")) {
            EXPECT_EQ(
                *line,
                (Json{{"reply", kavriBackendEvents}, {"method", "listen"}, {"result", nullptr}}));
            replied = true;
        } else if (line->value("channel", "") == kavriBackendEvents && line->contains("result") &&
                   line->at("result").is_string()) {
            const auto state = line->at("result").get<std::string>();
            states.insert(state);
            // The endpoint's file may be there a moment before it accepts: listen again.
            if (state == R"({"state":"backend_unavailable"})") {
                replied = false;
                send({{"channel", kavriBackendEvents}, {"method", "listen"}});
            }
        }
    }

    const pid_t first = awaitChild("kavri-recordings", 0);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const pid_t again = awaitChild("kavri-recordings", first);
    EXPECT_GT(again, 0);

    // The runner's panels answer through script lines: a cancelled save, a cancelled open.
    const std::string recordings(DesktopChannel::recordings);
    send({{"channel", recordings},
          {"method", "exportFile"},
          {"arguments", {{"fileName", "notes.txt"}, {"bytes", {{"$bytes", "aGk="}}}}}});
    EXPECT_EQ(lineWith("save"), (Json{{"save", "notes.txt"}}));
    send({{"save", nullptr}});
    EXPECT_EQ(lineWith("reply"),
              (Json{{"reply", recordings}, {"method", "exportFile"}, {"result", false}}));
    send({{"channel", recordings},
          {"method", "importAudio"},
          {"arguments", {{"recordingId", "r"}}}});
    EXPECT_EQ(lineWith("open"), (Json{{"open", true}}));
    send({{"open", nullptr}});
    EXPECT_EQ(lineWith("reply"),
              (Json{{"reply", recordings}, {"method", "importAudio"}, {"result", nullptr}}));

    std::vector<ProcessHandle> running;
    for (const auto& [name, pid] : children())
        if (auto handle = ProcessHandle::open(pid)) running.push_back(std::move(*handle));
    EXPECT_EQ(running.size(), 3u);  // the cloud program never ran again
    send({{"channel", std::string(DesktopChannel::window)}, {"method", "quit"}});
    EXPECT_EQ(kavri->waitForEnd(), (ProgramEnd{false, 0}));
    for (const auto& child : running) EXPECT_TRUE(child.waitForEnd(kavriPatience));

    EXPECT_EQ(WholeFile::read(runs, 4096, WholeFile::Longer::refuse), "run\n");
    const auto log = WholeFile::read(root / "data" / "kavri" / "Logs" / "kavri.log", 1 << 20,
                                     WholeFile::Longer::cut)
                         .value_or("");
    EXPECT_NE(log.find("kavri-cloud cannot load on this computer: loader-failed; Kavri is "
                       "damaged"),
              std::string::npos);
    EXPECT_EQ(log.find("kavri-cloud ended"), std::string::npos);
    EXPECT_NE(log.find("kavri-recordings ended; it starts again in 1 s"), std::string::npos);
}

// The interface stops reading while the transport sends events far faster than anyone reads:
// the transport is never held up, kavri keeps only what the interface needs to catch up (within
// its bound), and when the interface reads again it hears every end, the latest activity and
// the current state, last.
TEST_F(KavriHostLongTest, AnInterfaceThatStopsReadingHoldsUpNoServiceAndCatchesUpOnTheLatest) {
    awaitFile(root / "run" / "kavri" / "kavri-transport.sock");
    ASSERT_FALSE(HasFatalFailure());
    send({{"channel", kavriBackendEvents}, {"method", "listen"}});
    while (true) {
        const auto line = nextLine();
        ASSERT_TRUE(line);
        if (line->value("result", Json()) == R"({"state":"backend_stopped"})") break;
        // The endpoint's file may be there a moment before it accepts: listen again.
        if (line->value("result", Json()) == R"({"state":"backend_unavailable"})")
            send({{"channel", kavriBackendEvents}, {"method", "listen"}});
    }

    // Each event about a kilobyte: some 12 MB, two hundred times what kavri may hold for the
    // interface, and far more than the connection holds.
    constexpr int events = 12'000;
    const std::string backend(DesktopChannel::backend);
    const auto before = residentBytes();
    std::size_t most = before;
    send({{"channel", backend}, {"method", "flood"}, {"arguments", {{"events", events}}}});
    const auto deadline = steady_clock::now() + 4 * kavriPatience;
    while (!std::filesystem::exists(floodDone) && steady_clock::now() < deadline) {
        most = std::max(most, residentBytes());
        std::this_thread::sleep_for(10ms);  // the service writes it when its last event is out
    }
    ASSERT_TRUE(std::filesystem::exists(floodDone)) << "the service was held up";
    most = std::max(most, residentBytes());
    EXPECT_LT(most, before + 6 * 1024 * 1024) << before << " before";

    std::vector<std::string> states;
    int ends = 0;
    Json reply;
    while (reply.is_null()) {
        const auto line = nextLine();
        ASSERT_TRUE(line) << states.size() << " events heard";
        if (line->contains("reply")) {
            reply = *line;
        } else if (line->value("channel", "") == kavriBackendEvents) {
            states.push_back(line->at("result").get<std::string>());
            if (states.back().find("phone_job_ended") != std::string::npos) ++ends;
        }
    }
    EXPECT_EQ(reply, (Json{{"reply", backend}, {"method", "flood"}, {"result", events}}));
    EXPECT_EQ(ends, events / 1'000);
    EXPECT_LT(states.size(), static_cast<std::size_t>(events) / 4);
    ASSERT_GE(states.size(), 3u);
    // The last job's end; the idle activity took the place of the running one.
    EXPECT_NE(states.end()[-3].find("phone_job_ended"), std::string::npos) << states.end()[-3];
    EXPECT_EQ(states.end()[-2], R"({"state":"backend_available"})");
    EXPECT_EQ(states.end()[-1],
              R"({"state":"phone_activity","link":"network","action":"idle","contact":true})");
    // Logged by kavri's writer once the lines are out.
    EXPECT_TRUE(awaitLog("the interface falls behind"));
    EXPECT_TRUE(awaitLog("the interface caught up;"));
    if (HasFailure())
        std::cerr << WholeFile::read(root / "data" / "kavri" / "Logs" / "kavri.log", 1 << 20,
                                     WholeFile::Longer::cut)
                         .value_or("no log");
}

TEST_F(KavriHostLongTest, NamesNoChannelHasAreUnknownAndArgumentsAreTakenAsTheCallSays) {
    const std::string window(DesktopChannel::window);
    sendText(
        R"({"channel":"dk.ulvmarkhaven.kavri.desktop/window","method":"quit","arguments":1e400})");
    EXPECT_EQ(lineWith("invalid"), (Json{{"invalid", "a line with a number out of range"}}));
    sendText(R"({"channel":"dk.ulvmarkhaven.kavri.desktop/window\u0000x","method":"quit"})");
    EXPECT_EQ(lineWith("invalid"), (Json{{"invalid", "a channel name with a NUL character"}}));
    sendText(R"({"channel":"dk.ulvmarkhaven.kavri.desktop/window","method":"quit\u0000"})");
    EXPECT_EQ(lineWith("reply"),
              (Json{{"reply", window}, {"method", std::string("quit\0", 5)}, {"empty", true}}));
    // The login item goes on for true alone; a text turns it off again.
    send({{"channel", window}, {"method", "setStartsWithComputer"}, {"arguments", true}});
    EXPECT_EQ(
        lineWith("reply"),
        (Json{{"reply", window}, {"method", "setStartsWithComputer"}, {"result", "enabled"}}));
    send({{"channel", window}, {"method", "setStartsWithComputer"}, {"arguments", "yes"}});
    EXPECT_EQ(lineWith("reply"), (Json{{"reply", window},
                                       {"method", "setStartsWithComputer"},
                                       {"result", "notRegistered"}}));

    // A quit does not look at its arguments: it ends kavri, and its programs with it.
    std::vector<ProcessHandle> running;
    for (const auto& [name, pid] : children())
        if (auto handle = ProcessHandle::open(pid)) running.push_back(std::move(*handle));
    send({{"channel", window}, {"method", "quit"}, {"arguments", 5}});
    EXPECT_EQ(kavri->waitForEnd(), (ProgramEnd{false, 0}));
    for (const auto& child : running) EXPECT_TRUE(child.waitForEnd(kavriPatience));
}

}  // namespace
}  // namespace kavri
