// Every channel the interface calls, through the whole way a call takes: the runner host and its
// bridge, the window, import and export channels inside the app, and the transport and recordings
// programs' routers over real relay connections to fake services. Arguments of another kind than
// a call takes are taken as the call says: most window methods and the key's removal and state
// do not look at them, "setStartsWithComputer" disables the login item for anything but true,
// "log" writes the defaults, recordings calls pass the empty object, and the model-install and
// recordings events take any listen; a listen on the backend events with arguments is answered,
// and the transport's router refuses it on their stream. The calls that do check theirs (a
// backend command without arguments, a backend id, the key, the Google flag, an import or export)
// refuse them and change nothing. A name with a control character is answered as unknown and
// reaches nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/desktop/DesktopRunnerHost.hpp"
#include "channels/desktop/testing/FakeRouterServices.hpp"
#include "channels/desktop/testing/FakeServiceProgram.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopFileHandleStream.hpp"
#include "logging/KavriReportFacts.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/UnixSockets.hpp"

namespace kavri::desktopchannelargumentstest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Arrivals;

const std::string backend(DesktopChannel::backend);
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string installEvents(DesktopChannel::modelInstallEvents);
const std::string recordings(DesktopChannel::recordings);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);
const std::string window(DesktopChannel::window);

// A program's router served over one end of a socket pair; the other end is the app's client.
class ServedRouter {
  public:
    explicit ServedRouter(const std::function<std::shared_ptr<DesktopChannelRouter>(
                              std::shared_ptr<DesktopRelayHost>)>& make) {
        auto [near, far] = UnixSockets::pair();
        const auto host =
            DesktopRelayHost::make(DesktopFileHandleStream::overSocket(std::move(far), "router"));
        router = make(host);
        DesktopChannelRouter::start(host, router, [ended = ended_] { ended->add(true); });
        client =
            DesktopRelayClient::make(DesktopFileHandleStream::overSocket(std::move(near), "app"));
        client->start([ended = ended_] { ended->add(true); });
    }
    ServedRouter(const ServedRouter&) = delete;
    ServedRouter& operator=(const ServedRouter&) = delete;
    // Both ends have ended: no relay thread reaches the services afterwards.
    ~ServedRouter() {
        client->close();
        ended_->await(2);
    }

    std::shared_ptr<DesktopRelayClient> client;
    // Its events go to the app's client.
    std::shared_ptr<DesktopChannelRouter> router;

  private:
    std::shared_ptr<Arrivals<bool>> ended_ = std::make_shared<Arrivals<bool>>();
};

struct ProgramHosting : DesktopServiceConnecting {
    std::map<std::string, std::shared_ptr<DesktopRelayClient>> clients;
    std::shared_ptr<DesktopRelayClient> connect(const std::string& program) override {
        const auto found = clients.find(program);
        return found == clients.end() ? nullptr : found->second;
    }
};

struct Touches {
    std::mutex lock;
    std::vector<std::string> names;
    void add(std::string name) {
        std::lock_guard guard(lock);
        names.push_back(std::move(name));
    }
    std::vector<std::string> now() {
        std::lock_guard guard(lock);
        return names;
    }
    void clear() {
        std::lock_guard guard(lock);
        names.clear();
    }
};

struct CountingAutostart : DesktopRunnerAutostart {
    explicit CountingAutostart(std::shared_ptr<Touches> touches) : touches(std::move(touches)) {}
    bool isEnabled() const override { return false; }
    void enable() override { touches->add("enable"); }
    void disable() override { touches->add("disable"); }
    bool openSettings() override {
        touches->add("settings");
        return true;
    }
    std::shared_ptr<Touches> touches;
};

struct NoProcess : DesktopStartedProgram {};

class DesktopChannelArgumentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosting->clients = {{"kavri-transport", transport.client},
                            {"kavri-recordings", recordingsProgram.client}};
        host = DesktopRunnerHost::make(
            platform(), [](double, std::function<void()>) {},
            [] { return DesktopRunnerHost::Clock::now(); });
        host->start(
            [this](const std::string& channel, std::span<const std::uint8_t> bytes) {
                sent.add(shown(channel, bytes));
            },
            [this] { touches->add("close"); }, [this] { touches->add("quit"); });
    }
    // The host goes before the routers, whose destructors wait for their relay threads.
    void TearDown() override { host.reset(); }

    DesktopRunnerPlatform platform() {
        DesktopRunnerPlatform platform;
        platform.hosting = hosting;
        platform.program = [](const std::string& name) { return "/apps/" + name; };
        platform.installed = [](const std::filesystem::path&) { return true; };
        platform.autostart = std::make_shared<CountingAutostart>(touches);
        platform.launch = [](const std::filesystem::path&) {
            return std::make_shared<NoProcess>();
        };
        platform.watch = [](const DesktopRunnerPlatform::Process&, DesktopRunnerPlatform::Ended) {};
        platform.saveDialog = [this](const std::string&, auto done) {
            touches->add("save");
            done(std::nullopt);
        };
        platform.openDialog = [this](auto done) {
            touches->add("open");
            done(std::nullopt);
        };
        platform.openBrowser = [this](const std::string&, std::function<void(bool)> done) {
            touches->add("browser");
            done(false);
        };
        platform.preferencesFolder = [this] {
            touches->add("folder");
            return std::optional<std::filesystem::path>("/home/p/.local/share/kavri");
        };
        platform.problemLog = DesktopProblemLog{[this](auto done) {
                                                    touches->add("lines");
                                                    done({});
                                                },
                                                [this](auto done) {
                                                    touches->add("forget");
                                                    done();
                                                }};
        return platform;
    }

    // A message sent to the interface as "channel value" or "channel code: message", or
    // "channel" alone for an empty one.
    static std::string shown(const std::string& channel, std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return channel;
        const auto answer = FlutterStandardCodec::decodeEnvelope(bytes);
        if (const auto& error = answer.error())
            return channel + " " + error->code() + ": " + error->message().value_or("");
        return channel + " " + (answer.value() ? answer.value()->dump() : "null");
    }

    // The reply as "code: message" for an error, "result value" or "not implemented".
    std::string call(const std::string& channel, const std::string& method,
                     const std::optional<Json>& arguments) {
        auto replies = std::make_shared<Arrivals<Bytes>>();
        host->message(channel, FlutterStandardCodec::encodeMethodCall(method, arguments),
                      [replies](std::span<const std::uint8_t> reply) {
                          replies->add(Bytes(reply.begin(), reply.end()));
                      });
        const auto reply = replies->await(1).front();
        if (reply.empty()) return "not implemented";
        const auto answer = FlutterStandardCodec::decodeEnvelope(reply);
        if (const auto& error = answer.error())
            return error->code() + ": " + error->message().value_or("");
        return "result " + (answer.value() ? answer.value()->dump() : "null");
    }

    testing::CapturedLog log;
    std::shared_ptr<testing::FakeRouterServices> services =
        std::make_shared<testing::FakeRouterServices>();
    ServedRouter transport{[this](std::shared_ptr<DesktopRelayHost> relay) {
        return DesktopChannelRouter::make({services, services->broker, services, services}, relay,
                                          [this](const std::string&) { touches->add("signIn"); });
    }};
    ServedRouter recordingsProgram{[this](std::shared_ptr<DesktopRelayHost> relay) {
        return DesktopChannelRouter::make(services, relay);
    }};
    std::shared_ptr<ProgramHosting> hosting = std::make_shared<ProgramHosting>();
    std::shared_ptr<Touches> touches = std::make_shared<Touches>();
    Arrivals<std::string> sent;
    std::shared_ptr<DesktopRunnerHost> host;
};

// One call of the interface, its reply, and what it comes to.
struct Row {
    std::string channel;
    std::string method;
    std::optional<Json> arguments;
    std::string reply;
    std::vector<std::string> touched = {};  // the app's own effects
    std::vector<std::string> calls = {};    // the services' operations
};

std::string described(const Row& row) {
    return row.channel + " " + row.method + " " + (row.arguments ? row.arguments->dump() : "none");
}

std::string refused(const std::string& code, const std::string& message) {
    return code + ": " + message;
}
std::string refused(const DesktopChannelError& error) {
    return refused(error.code(), error.message().value_or(""));
}

TEST_F(DesktopChannelArgumentsTest, RefusedArgumentsAndControlCharactersChangeNothing) {
    const auto noArguments =
        refused("companion_invalid_request", "Backend commands do not accept arguments.");
    const auto badID = refused(DesktopChannelRouter::invalidBackendID());
    const auto google = refused("companion_invalid_request", "Google needs one interactive flag.");
    const std::string unknown = "not implemented";
    const std::optional<Json> none;
    const Json five(5);
    const std::vector<Row> rows = {
        // The backend channel, answered by the transport program's router.
        {backend, "setRecordingActive", Json("yes"),
         refused("companion_invalid_request", "The recording state is missing.")},
        {backend, "storeOpenRouterKey", five,
         refused("companion_invalid_request", "The key is missing.")},
        {backend, "selectTranscriptionBackend", five, badID},
        {backend, "installModel", Json("a b"), badID},
        {backend, "cancelModelInstall", none, badID},
        {backend, "removeModel", Json::array(), badID},
        {backend, "googleDriveAccount", Json(true), google},
        {backend, "googleDriveAccount", Json{{"interactive", "yes"}}, google},
        {backend, "transcriptionBackends", five, noArguments},
        {backend, "computerScore", Json::object(), noArguments},
        {backend, "checkComputerScore", Json(true), noArguments},
        {backend, "followModelInstall", Json("x"), noArguments},
        {backend, "browserNotOpened", five, noArguments},
        {backend, "backendAtRest", five, noArguments},
        {backend, "credentialSelfCheck", five, noArguments},
        {backend, "startBackend", five, noArguments},
        {backend, "stopBackend", five, noArguments},
        {backend, "openPairingWindow", five, noArguments},
        {backend, "closePairingWindow", five, noArguments},
        {backend, "confirmCodesMatch", five, noArguments},
        {backend, "stopPhoneJob", five, noArguments},
        {backend, "googleSignOut", five, noArguments},
        {backend, "unpairPairedPhone", five, noArguments},
        {backend, "resumePairedPhone", five, noArguments},
        {backend, "takeOverPhone", five, noArguments},
        {backend, "deleteAllData", five, noArguments},
        {backend, "forgetPairedPhone", five, noArguments},
        // The app's own import and export, with their own errors for missing arguments.
        {recordings, "importAudio", five, refused(DesktopImportChannel::failed())},
        {recordings, "exportFile", five, refused(DesktopExportChannel::invalid())},
        {recordings, "exportAudio", Json("x"), refused(DesktopExportChannel::invalid())},
        {recordings, "exportBundle", Json::array(), refused(DesktopExportChannel::invalid())},
        // Control characters in method and channel names: no such name is served.
        {window, "quit\x01", none, unknown},
        {window, std::string("quit\0x", 6), none, unknown},
        {window, "setStartsWithComputer\n", Json(false), unknown},
        {backend, "startBackend\n", none, unknown},
        {backend, std::string("removeOpenRouterKey\0", 20), none, unknown},
        {backend, "stopBackend\xc2\x9f", none, unknown},
        {recordings, "deleteAllRecordings\x7f", none, unknown},
        {recordings, std::string("deleteAllRecordings\0", 20), none, unknown},
        {backendEvents, "listen\t", none, unknown},
        {installEvents, "listen\r", none, unknown},
        {recordingsEvents, std::string("listen\0", 7), none, unknown},
        {window + std::string("\0x", 2), "quit", none, unknown},
        {window + "\x01", "quit", none, unknown},
        {backend + std::string("\0", 1), "startBackend", none, unknown},
        {recordings + "\x7f", "deleteAllRecordings", none, unknown},
        {backendEvents + "\x1f", "listen", none, unknown},
    };
    for (const auto& row : rows)
        EXPECT_EQ(call(row.channel, row.method, row.arguments), row.reply) << described(row);

    EXPECT_EQ(services->calls, std::vector<std::string>{});
    EXPECT_EQ(touches->now(), std::vector<std::string>{});
    EXPECT_EQ(sent.now(), std::vector<std::string>{});
    for (const auto& line : log.lines()) EXPECT_NE(line.rfind("app:", 0), 0u) << line;
    // The same calls with their arguments do reach their services.
    EXPECT_EQ(call(window, "setStartsWithComputer", Json(true)), R"(result "notRegistered")");
    EXPECT_EQ(call(backend, "backendAtRest", none), refused(DesktopChannelRouter::unavailable()));
    EXPECT_EQ(services->calls, std::vector<std::string>{"transport.backendAtRest"});
    EXPECT_EQ(touches->now(), std::vector<std::string>{"enable"});
}

TEST_F(DesktopChannelArgumentsTest, CallsTakeArgumentsOfAnotherKindAsTheirChannelSays) {
    services->answers = {{"cloud.removeKey", true}, {"cloud.keyState", 1}};
    services->recordings = {{"openRouterKeyChanged", {"true", std::nullopt}},
                            {"deleteAllRecordings", {"true", std::nullopt}},
                            {"listRecordings", {"[]", std::nullopt}}};
    const std::string null = "result null";
    const std::string notRegistered = R"(result "notRegistered")";
    const std::optional<Json> none;
    const Json five(5);
    const std::vector<Row> rows = {
        // The window channel: only two methods look at their arguments.
        {window, "close", five, null, {"close"}},
        {window, "quit", five, null, {"quit"}},
        {window, "quit", Json("now"), null, {"quit"}},
        {window, "forgetProblemLog", Json(true), null, {"forget"}},
        {window,
         "problemReportFacts",
         Json::object(),
         "result " + KavriReportFacts::facts({}).dump(),
         {"lines"}},
        {window, "systemTimeZone", Json("UTC"),
         "result " + Json(DesktopWindowChannel::systemTimeZone()).dump()},
        {window, "startsWithComputer", Json::array({1}), notRegistered},
        {window, "setStartsWithComputer", Json("yes"), notRegistered, {"disable"}},
        {window, "setStartsWithComputer", Json(1), notRegistered, {"disable"}},
        {window, "setStartsWithComputer", none, notRegistered, {"disable"}},
        {window, "setStartsWithComputer", Json(false), notRegistered, {"disable"}},
        {window,
         "preferencesFolder",
         Json(0),
         R"(result "/home/p/.local/share/kavri")",
         {"folder"}},
        {window, "openLoginItemsSettings", Json::object(), null, {"settings"}},
        {window, "log", five, null},
        {window, "log", none, null},
        {window, "log", Json{{"message", 1}}, null},
        {window, "log", Json{{"level", Json::array()}, {"message", "m"}}, null},
        // The key's removal and state, answered by the transport program's router.
        {backend,
         "removeOpenRouterKey",
         Json{{"x", 1}},
         "result true",
         {},
         {"cloud.removeKey", R"(recordings.openRouterKeyChanged {"removed":true})"}},
        {backend, "openRouterKeyState", Json(1), R"(result "stored")", {}, {"cloud.keyState"}},
        {backend,
         "openRouterKeyState",
         Json{{"a", 1}},
         R"(result "stored")",
         {},
         {"cloud.keyState"}},
        // The recordings program gets the empty object for arguments that are no object.
        {recordings,
         "deleteAllRecordings",
         five,
         "result true",
         {},
         {"recordings.deleteAllRecordings {}"}},
        {recordings,
         "listRecordings",
         Json::array({1}),
         "result []",
         {},
         {"recordings.listRecordings {}"}},
        {recordings,
         "listRecordings",
         Json("x"),
         "result []",
         {},
         {"recordings.listRecordings {}"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(described(row));
        services->calls.clear();
        touches->clear();
        EXPECT_EQ(call(row.channel, row.method, row.arguments), row.reply);
        EXPECT_EQ(touches->now(), row.touched);
        EXPECT_EQ(services->calls, row.calls);
    }
    // Each "log" wrote its line with the defaults of the fields that are no text.
    std::vector<testing::CapturedLine> appLines;
    for (const auto& line : log.captured())
        if (line.area == "app") appLines.push_back(line);
    const auto info = [](const char* message) {
        return testing::CapturedLine{KavriLog::Level::info, "app", message};
    };
    EXPECT_EQ(appLines,
              (std::vector<testing::CapturedLine>{info(""), info(""), info(""), info("m")}));
}

TEST_F(DesktopChannelArgumentsTest, EventListensWithArgumentsDeliverTheirEventsOrTheirRefusal) {
    // The backend events refuse a listen with arguments on their stream, once it is answered.
    EXPECT_EQ(call(backendEvents, "listen", Json(1)), "result null");
    EXPECT_EQ(sent.await(1), std::vector<std::string>{backendEvents + " companion_invalid_request: "
                                                                      "Backend events do not "
                                                                      "accept arguments."});

    services->recordings = {{"listRecordings", {"[]", std::nullopt}}};
    const std::string installEvent =
        R"({"backend":"whisper:base","phase":"downloading","received":1,"total":2})";
    EXPECT_EQ(call(installEvents, "listen", Json{{"x", 1}}), "result null");
    EXPECT_EQ(call(recordingsEvents, "listen", Json("a")), "result null");
    // A call after the listen on each connection comes back once its listen is made (or
    // refused).
    EXPECT_EQ(call(backend, "noSuchMethod", std::nullopt), "not implemented");
    EXPECT_EQ(call(recordings, "listRecordings", std::nullopt), "result []");
    transport.router->transportStateChanged(R"({"state":"idle"})");
    transport.router->modelInstallChanged(installEvent);
    recordingsProgram.router->recordingsChanged(std::vector<std::string>{"r1"});
    auto events = sent.await(3);
    events.erase(events.begin());
    std::ranges::sort(events);
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  installEvents + " " + Json(installEvent).dump(),
                  recordingsEvents + R"( {"type":"recordingsChanged","recordingIds":["r1"]})",
              }));

    // A cancel with arguments ends its listen as any cancel does.
    EXPECT_EQ(call(installEvents, "cancel", Json("x")), "result null");
    EXPECT_EQ(call(recordingsEvents, "cancel", Json(5)), "result null");
    transport.router->modelInstallChanged(installEvent);
    recordingsProgram.router->recordingsChanged(std::nullopt);
    EXPECT_EQ(call(backend, "noSuchMethod", std::nullopt), "not implemented");
    EXPECT_EQ(call(recordings, "listRecordings", std::nullopt), "result []");
    EXPECT_EQ(sent.now().size(), 3u);
}

}  // namespace
}  // namespace kavri::desktopchannelargumentstest
