/*
 * Tests DesktopRunnerHost against a fake platform whose install check, launch and watch record
 * into the fixture, so each test decides which programs are missing, throw or cannot load.
 * restartAfter only queues its work and now reads a fixture counter in seconds, so a test runs
 * each restart by hand at a time it has set. The watches and restarts lists are shared with the
 * host's threads and are touched only under the fixture's lock. A second fixture checks the
 * platform's default watch functions on real /bin/sh children.
 */
#include "channels/desktop/DesktopRunnerHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "channels/desktop/testing/FakeServiceProgram.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using testing::Arrivals;
using Bytes = std::vector<std::uint8_t>;
using Level = KavriLog::Level;

// Kept as std::string so expectations can join them with method names and the plain message tests
// can pass c_str().
const std::string backend(DesktopChannel::backend);
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string recordingsChannel(DesktopChannel::recordings);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);

// Carries the program name so the fake watch can recover it with a static_cast; here every watched
// process comes from the fake launch.
struct HostFakeProcess : DesktopStartedProgram {
    explicit HostFakeProcess(std::string program) : name(std::move(program)) {}
    std::string name;
};

// Reports disabled and ignores changes; no test here looks at autostart.
struct HostFakeAutostart : DesktopRunnerAutostart {
    bool isEnabled() const override { return false; }
    void enable() override {}
    void disable() override {}
};

// Connects every program to one client once it was asked more than a number of times.
struct LateHosting : testing::OneClientHosting {
    // connect returns null for the first refusals calls and the client after that: with refusals
    // 3, the fourth call is the first to connect.
    LateHosting(std::shared_ptr<DesktopRelayClient> later, int refusals)
        : later(std::move(later)), refusals(refusals) {}
    std::shared_ptr<DesktopRelayClient> connect(const std::string&) override {
        return ++asked > refusals ? later : nullptr;
    }
    std::shared_ptr<DesktopRelayClient> later;
    int refusals;
    // Atomic because the test reads it on its own thread while the host may still be asking.
    std::atomic<int> asked = 0;
};

struct HostSent {
    std::string channel;
    Bytes bytes;
};

class DesktopRunnerHostTest : public ::testing::Test {
  protected:
    // One watched run: the program name and the Ended callback that end() fires for it.
    struct Watch {
        std::string program;
        DesktopRunnerPlatform::Ended ended;
    };
    struct Restart {
        double seconds;
        std::function<void()> work;
    };

    DesktopRunnerPlatform platform() {
        DesktopRunnerPlatform platform;
        platform.hosting = hosting;
        // Only the file name matters to installed and launch, so the directory is arbitrary.
        platform.program = [](const std::string& name) { return "/apps/" + name; };
        platform.installed = [this](const std::filesystem::path& path) {
            return !notInstalled.contains(path.filename().string());
        };
        platform.autostart = std::make_shared<HostFakeAutostart>();
        platform.installLog = [this] { logInstalled = true; };
        platform.launch = [this](const std::filesystem::path& path) {
            const auto name = path.filename().string();
            // Recorded before onLaunch and before the throw, so a launch that throws still counts;
            // the retry test relies on this to reach 8.
            launches.add(name);
            if (onLaunch) onLaunch();
            if (throwing.contains(name)) throw std::runtime_error("no such program");
            return std::make_shared<HostFakeProcess>(name);
        };
        platform.watch = [this](const DesktopRunnerPlatform::Process& process,
                                DesktopRunnerPlatform::Ended ended) {
            const auto name = static_cast<HostFakeProcess&>(*process).name;
            // Reports at once, inside watch and without recording the watch, so the host learns of
            // it during start, before the bridge exists.
            if (const auto found = cannotLoadAtWatch.find(name); found != cannotLoadAtWatch.end())
                return ended(DesktopProgramEnd::cannotLoad(found->second));
            // The four launches run in parallel, so watch can be entered from several threads at
            // once.
            std::lock_guard guard(lock);
            watches.push_back({name, std::move(ended)});
        };
        platform.openBrowser = [](const std::string&, std::function<void(bool)> done) {
            done(false);
        };
        // Zero by default, so start does not wait for serving unless a test sets a longer
        // patience.
        platform.servingPatience = servingPatience;
        return platform;
    }

    void start() {
        // now maps the fixture counter onto the steady clock in whole seconds, so now += 600 moves
        // the host's clock on by 600 s.
        host = DesktopRunnerHost::make(
            platform(),
            [this](double seconds, std::function<void()> work) {
                std::lock_guard guard(lock);
                restarts.push_back({seconds, std::move(work)});
            },
            [this] { return DesktopRunnerHost::Clock::time_point(std::chrono::seconds(now)); });
        host->start(
            [this](const std::string& channel, std::span<const std::uint8_t> bytes) {
                sent.add({channel, Bytes(bytes.begin(), bytes.end())});
            },
            [] {}, [] {});
    }

    // Ends the latest run of program as the platform would report it.
    void end(const std::string& program, DesktopProgramEnd how = DesktopProgramEnd::ended()) {
        // The last matching watch is the latest run, because each restart adds a new watch.
        DesktopRunnerPlatform::Ended ended;
        {
            std::lock_guard guard(lock);
            for (const auto& watch : watches)
                if (watch.program == program) ended = watch.ended;
        }
        ASSERT_TRUE(ended) << program << " is not watched";
        // Called after the lock is released: the host's report schedules a restart, which takes
        // the same non-recursive lock.
        ended(how);
    }

    // Takes the one restart scheduled so far, checking its wait.
    std::function<void()> restartAfter(double seconds) {
        std::lock_guard guard(lock);
        EXPECT_EQ(restarts.size(), 1u);
        if (restarts.empty()) return [] {};
        EXPECT_EQ(restarts.front().seconds, seconds);
        auto work = std::move(restarts.front().work);
        restarts.clear();
        return work;
    }
    // Takes the first work scheduled with that wait, whatever else is pending.
    std::function<void()> scheduledAfter(double seconds) {
        std::lock_guard guard(lock);
        const auto found = std::ranges::find(restarts, seconds, &Restart::seconds);
        if (found == restarts.end()) {
            ADD_FAILURE() << "nothing waits " << seconds << " s";
            return [] {};
        }
        auto work = std::move(found->work);
        restarts.erase(found);
        return work;
    }
    std::size_t restartsPending() {
        std::lock_guard guard(lock);
        return restarts.size();
    }

    Bytes call(const std::string& channel, const std::string& method,
               const std::optional<Json>& arguments = std::nullopt) {
        // Held by shared pointer so the reply callback owns it apart from this frame.
        auto replies = std::make_shared<Arrivals<Bytes>>();
        host->message(channel, FlutterStandardCodec::encodeMethodCall(method, arguments),
                      [replies](std::span<const std::uint8_t> reply) {
                          replies->add(Bytes(reply.begin(), reply.end()));
                      });
        return replies->await(1).front();
    }
    // The success envelope of a state event as the interface receives it on an events channel.
    static Bytes state(const std::string& name) {
        return FlutterStandardCodec::encodeSuccess(Json("{\"state\":\"" + name + "\"}"));
    }
    std::size_t launchesOf(const std::string& program) {
        std::size_t count = 0;
        for (const auto& name : launches.now()) count += name == program ? 1 : 0;
        return count;
    }

    testing::CapturedLog log;
    std::mutex lock;
    std::set<std::string> notInstalled;
    std::set<std::string> throwing;
    std::map<std::string, std::string> cannotLoadAtWatch;
    std::function<void()> onLaunch;
    std::atomic<bool> logInstalled = false;
    // Seconds on the fake clock; starts at 1000 so all earlier time points stay positive.
    std::atomic<long long> now = 1000;
    std::vector<Watch> watches;
    std::vector<Restart> restarts;
    Arrivals<std::string> launches;
    Arrivals<HostSent> sent;
    std::chrono::milliseconds servingPatience{0};
    std::shared_ptr<testing::OneClientHosting> hosting =
        std::make_shared<testing::OneClientHosting>();
    // Ends before the host, so that no relay thread reaches it or this fixture afterwards.
    std::unique_ptr<testing::FakeProgram> transport;
    std::shared_ptr<DesktopRunnerHost> host;

    void TearDown() override {
        // The host goes first, while the lock, lists and log it reports into still exist.
        host.reset();
        transport.reset();
    }
};

TEST_F(DesktopRunnerHostTest, StartsTheFourProgramsAfterTheLog) {
    start();
    EXPECT_TRUE(logInstalled);
    // Exactly one launch per service, and none failed, so nothing is scheduled.
    const auto launched = launches.now();
    EXPECT_EQ(std::set<std::string>(launched.begin(), launched.end()),
              (std::set<std::string>(DesktopRunnerHost::services().begin(),
                                     DesktopRunnerHost::services().end())));
    EXPECT_EQ(launched.size(), 4u);
    EXPECT_EQ(restartsPending(), 0u);
}

TEST_F(DesktopRunnerHostTest, TheFourLaunchesRunAtTheSameTime) {
    // Each launch waits until all four are in flight: launches one after another never get
    // there, and the bound only catches that hang.
    std::mutex gate;
    std::condition_variable arrived;
    int inFlight = 0;
    // Stays true unless some launch timed out waiting for the other three.
    bool allFour = true;
    onLaunch = [&] {
        std::unique_lock guard(gate);
        ++inFlight;
        arrived.notify_all();
        if (!arrived.wait_for(guard, testing::hangBound, [&] { return inFlight == 4; }))
            allFour = false;
    };
    start();
    EXPECT_TRUE(allFour);
    EXPECT_EQ(inFlight, 4);
}

TEST_F(DesktopRunnerHostTest, AProgramNotInstalledIsLoggedOnceAndNeverRetried) {
    notInstalled = {"kavri-cloud"};
    start();
    // The missing program is skipped and the other three still start.
    EXPECT_EQ(launches.now().size(), 3u);
    EXPECT_EQ(launchesOf("kavri-cloud"), 0u);
    EXPECT_EQ(log.messages(Level::error),
              std::vector<std::string>{"kavri-cloud is not installed beside the app"});
    EXPECT_EQ(restartsPending(), 0u);
}

TEST_F(DesktopRunnerHostTest, ALaunchThatThrowsIsRetriedWithGrowingWaits) {
    throwing = {"kavri-inference"};
    start();
    // The clock never moves, so each failure is a quick end: waits double from 1 and stop at 30.
    // Seven restarts plus the first attempt make 8 launches; the 8th failure schedules one more 30
    // s wait, hence three 30 s logs.
    for (const double wait : {1, 2, 4, 8, 16, 30, 30}) restartAfter(wait)();
    EXPECT_EQ(launchesOf("kavri-inference"), 8u);
    EXPECT_EQ(log.count("host: kavri-inference did not start"), 8u);
    EXPECT_EQ(log.count("host: kavri-inference ended; it starts again in 30 s"), 3u);
    EXPECT_EQ(log.count("host: kavri-inference started again"), 0u);
}

TEST_F(DesktopRunnerHostTest, ASteadyRunCountsAgainFromOne) {
    transport = std::make_unique<testing::FakeProgram>();
    hosting->client = transport->client;
    start();
    // A run of 600 s counts as steady, so the count starts again and the wait is 1 s.
    now += 600;
    end("kavri-transport");
    EXPECT_EQ(log.count("host: kavri-transport ended; it starts again in 1 s"), 1u);
    restartAfter(1)();
    EXPECT_EQ(launchesOf("kavri-transport"), 2u);
    EXPECT_EQ(log.count("host: kavri-transport started again"), 1u);
    // Restarted at 1600 and ended at 1605: a quick end, so the wait grows to 2 s.
    now += 5;
    end("kavri-transport");
    restartAfter(2)();
    EXPECT_EQ(launchesOf("kavri-transport"), 3u);
}

TEST_F(DesktopRunnerHostTest, CannotLoadBeforeTheBridgeMakesItDamagedAndIsNotRestarted) {
    cannotLoadAtWatch = {{"kavri-inference", "illegal-instruction"}};
    // No transport is hosted here, so the listen below cannot reach its program.
    start();
    EXPECT_EQ(log.messages(Level::error),
              std::vector<std::string>{"kavri-inference cannot load on this computer: "
                                       "illegal-instruction; Kavri is damaged"});
    EXPECT_EQ(call(backendEvents, "listen"), FlutterStandardCodec::encodeSuccess(Json(nullptr)));
    // Looked for, not sorted into a set: ordering the byte strings draws GCC 12's false
    // -Wstringop-overread at -O3.
    const auto damaged = state("backend_damaged");
    // Two events are sent; their order is not checked, only that one marks the app damaged.
    const auto items = sent.await(2);
    EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                            [&](const auto& item) { return item.bytes == damaged; }));
    // Only the listen is tried again; the program is not.
    restartAfter(1)();
    EXPECT_EQ(launchesOf("kavri-inference"), 1u);
}

TEST_F(DesktopRunnerHostTest, CannotLoadAfterTheBridgeReachesTheListeningInterface) {
    start();
    call(backendEvents, "listen");
    sent.await(1);  // no transport: "backend_unavailable"
    // The cannot-load report arrives after the bridge exists and turns the listening interface's
    // state to damaged.
    end("kavri-cloud", DesktopProgramEnd::cannotLoad("loader-failed"));
    EXPECT_EQ(sent.await(2).back().bytes, state("backend_damaged"));
    // Only the listen is tried again; the program is not.
    restartAfter(1)();
    EXPECT_EQ(launchesOf("kavri-cloud"), 1u);
}

TEST_F(DesktopRunnerHostTest, TransportRestartResumesItsChannelsCloudOnlyTheRecordingState) {
    transport = std::make_unique<testing::FakeProgram>();
    hosting->client = transport->client;
    start();
    call(backendEvents, "listen");
    call(recordingsEvents, "listen");
    call(backend, "startBackend");
    transport->listens.await(2);
    // The capture event makes the host call setRecordingActive true on the transport, the second
    // recorded call.
    transport->host->emit(Json::object({{"type", "captureStarted"}}), recordingsEvents);
    transport->calls.await(2);  // startBackend, setRecordingActive true

    end("kavri-transport");
    restartAfter(1)();
    // After the transport restarts, only the backend events listen is made again; " -" is how the
    // fake program records no arguments.
    EXPECT_EQ(transport->listens.await(3).back(), backendEvents + " -");
    const auto again = transport->calls.await(4);
    // The recording state and startBackend are sent again, in either order.
    EXPECT_EQ(
        std::set<std::string>(again.begin() + 2, again.end()),
        (std::set<std::string>{backend + " setRecordingActive true", backend + " startBackend -"}));

    // A restart of kavri-cloud resends only setRecordingActive true, before the next call, and no
    // listen.
    end("kavri-cloud");
    restartAfter(1)();
    call(backend, "marker");
    const auto calls = transport->calls.await(6);
    EXPECT_EQ(calls[4], backend + " setRecordingActive true");
    EXPECT_EQ(calls[5], backend + " marker -");
    EXPECT_EQ(transport->listens.now().size(), 3u);
}

TEST_F(DesktopRunnerHostTest, AProgramStartedAgainIsResumedOnceItServes) {
    start();
    call(backendEvents, "listen");
    sent.await(1);        // no transport: "backend_unavailable"
    // The listen's second try is scheduled after 2 s and is taken later.
    scheduledAfter(1)();  // the listen's first try again finds none either
    end("kavri-transport");
    scheduledAfter(1)();
    // Started, not yet serving: the resume waits for its endpoint.
    transport = std::make_unique<testing::FakeProgram>();
    hosting->client = transport->client;
    // The resume polls every 0.1 s; this poll finds the newly hosted transport and replays the
    // listen.
    scheduledAfter(0.1)();
    EXPECT_EQ(transport->listens.await(1).back(), backendEvents + " -");
    // The listen's next try finds it made and stops.
    scheduledAfter(2)();
    EXPECT_EQ(restartsPending(), 0u);
    call(backend, "marker");  // after any listen on the same connection
    transport->calls.await(1);
    EXPECT_EQ(transport->listens.now().size(), 1u);
}

TEST_F(DesktopRunnerHostTest, StartReturnsOnceTheTransportAndRecordingsServe) {
    servingPatience = std::chrono::hours(1);
    transport = std::make_unique<testing::FakeProgram>();
    // The first three connects fail; start keeps polling within its hour of patience until the
    // fourth succeeds.
    hosting = std::make_shared<LateHosting>(transport->client, 3);
    start();
    // The interface's first listen reaches the transport: nothing tells it otherwise.
    call(backendEvents, "listen");
    EXPECT_EQ(transport->listens.await(1), std::vector<std::string>{backendEvents + " -"});
    // The listen reached a serving transport, so no unavailable state was sent.
    EXPECT_TRUE(sent.now().empty());
    EXPECT_GE(std::static_pointer_cast<LateHosting>(hosting)->asked.load(), 4);
}

TEST_F(DesktopRunnerHostTest, StartWaitsForNoProgramThatEndedOrNeverRan) {
    servingPatience = std::chrono::hours(1);
    notInstalled = {"kavri-transport"};
    // One program was never launched and the other reported that it cannot load, so start has
    // nothing to wait for.
    cannotLoadAtWatch = {{"kavri-recordings", "loader-failed"}};
    const auto began = std::chrono::steady_clock::now();
    start();
    // A loose bound: far below the hour of patience, yet enough to tell an early return from a
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(call(backend, "status"),
              FlutterStandardCodec::encodeError("companion_backend_unavailable",
                                                "The signed companion transport is unavailable.",
                                                std::nullopt));
}

TEST_F(DesktopRunnerHostTest, ImportAndExportWithoutPanelsAreNotImplemented) {
    start();
    // The fixture sets no panels, and each of these methods gets an empty reply.
    for (const std::string method : {"importAudio", "exportFile", "exportAudio", "exportBundle"})
        EXPECT_EQ(call(recordingsChannel, method, Json::object({{"recordingId", "r"}})), Bytes())
            << method;
}

// Globals, because the plain reply is a bare function pointer; context is checked to be
// &hostReplies.
std::atomic<int> hostReplies = 0;
std::atomic<std::intptr_t> hostReplyCount = -1;
void hostCountReply(void* context, const std::uint8_t*, std::intptr_t count) {
    EXPECT_EQ(context, &hostReplies);
    hostReplyCount = count;
    ++hostReplies;
}

TEST_F(DesktopRunnerHostTest, PlainMessagesBeforeStartAreAnsweredEmptyAtOnce) {
    // make alone starts nothing, so no bridge exists yet.
    host = DesktopRunnerHost::make(
        platform(), [](double, std::function<void()>) {},
        [] { return DesktopRunnerHost::Clock::now(); });
    hostReplies = 0;
    const auto bytes = FlutterStandardCodec::encodeMethodCall("listen", std::nullopt);
    host->message(backendEvents.c_str(), bytes.data(), static_cast<std::intptr_t>(bytes.size()),
                  &hostReplies, hostCountReply);
    // Null bytes with length 0 are answered too.
    host->message(backendEvents.c_str(), nullptr, 0, &hostReplies, hostCountReply);
    // Both replies came before message returned, each with zero bytes.
    EXPECT_EQ(hostReplies, 2);
    EXPECT_EQ(hostReplyCount, 0);
    EXPECT_TRUE(launches.now().empty());
}

TEST_F(DesktopRunnerHostTest, APlainMessageWithoutBytesReachesTheBridgeAsEmpty) {
    start();
    hostReplies = 0;
    // Null bytes with a nonzero length are logged as dropped and still get one empty reply.
    host->message(backendEvents.c_str(), nullptr, 5, &hostReplies, hostCountReply);
    EXPECT_EQ(hostReplies, 1);
    EXPECT_EQ(hostReplyCount, 0);
    EXPECT_EQ(log.count("host: an unreadable channel message dropped"), 1u);
}

// The default watch, on real child processes.
class DesktopRunnerWatchTest : public ::testing::Test {
  protected:
    // Runs the script through /bin/sh -c.
    static std::shared_ptr<DesktopChildProgram> child(const std::string& script) {
        SpawnRequest request;
        request.executable = "/bin/sh";
        request.arguments = {"-c", script};
        return DesktopChildProgram::start(request);
    }
};

TEST_F(DesktopRunnerWatchTest, ReportsOnceForAChildThatEndedBeforeTheWatch) {
    const auto process = child("exit 0");
    // The child has ended before the watch begins.
    process->waitForEnd();
    std::vector<DesktopProgramEnd> reports;
    DesktopRunnerPlatform::watchChild(process,
                                      [&](DesktopProgramEnd end) { reports.push_back(end); });
    // Checked without waiting, so the report arrived before watchChild returned, and only once.
    EXPECT_EQ(reports, std::vector<DesktopProgramEnd>{DesktopProgramEnd::ended()});
}

TEST_F(DesktopRunnerWatchTest, ReportsHowAChildEndedOnceTheWatchIsInPlace) {
    struct Case {
        std::string script;
        DesktopProgramEnd plain;
        DesktopProgramEnd mapped;
    };
    // watchChild reports every case as ended; watchChildEnds maps exit code 127 to loader-failed
    // and SIGILL to illegal-instruction, and leaves exit 3 as ended.
    const std::vector<Case> cases = {
        {"read line; exit 3", DesktopProgramEnd::ended(), DesktopProgramEnd::ended()},
        {"read line; exit 127", DesktopProgramEnd::ended(),
         DesktopProgramEnd::cannotLoad("loader-failed")},
        {"read line; kill -ILL $$", DesktopProgramEnd::ended(),
         DesktopProgramEnd::cannotLoad("illegal-instruction")},
    };
    for (const auto& item : cases) {
        for (const bool mapped : {false, true}) {
            // Standard input is /dev/null: "read" ends at once, after or before the watch.
            const auto process = child(item.script);
            Arrivals<DesktopProgramEnd> reports;
            auto watch = mapped ? &DesktopRunnerPlatform::watchChildEnds
                                : &DesktopRunnerPlatform::watchChild;
            watch(process, [&](DesktopProgramEnd end) { reports.add(end); });
            EXPECT_EQ(reports.await(1).front(), mapped ? item.mapped : item.plain) << item.script;
            process->waitForEnd();
            // Waiting for the end brings no second report.
            EXPECT_EQ(reports.now().size(), 1u);
        }
    }
}

TEST_F(DesktopRunnerWatchTest, NothingIsReportedForAProcessThatIsNoChild) {
    bool reported = false;
    // The process was not started as a child, so there is nothing to watch.
    DesktopRunnerPlatform::watchChild(std::make_shared<HostFakeProcess>("x"),
                                      [&](DesktopProgramEnd) { reported = true; });
    EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace kavri
