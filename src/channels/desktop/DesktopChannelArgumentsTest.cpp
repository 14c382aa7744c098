// Every channel the interface calls, through the whole way a call takes: the runner host and its
// bridge, the window, import and export channels inside the app, and the transport and recordings
// programs' routers over real relay connections to fake services. Arguments of another kind than
// a method takes, and names with a control character, are answered with the channel's
// invalid-request error and change nothing: no service, panel, login item, log or window is
// touched, and the interface is sent nothing.

#include <gtest/gtest.h>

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
        DesktopChannelRouter::start(host, make(host), [ended = ended_] { ended->add(true); });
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
        host->start([this](const std::string& channel,
                           std::span<const std::uint8_t>) { touches->add("sent " + channel); },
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
        return "result " + (answer.value() ? answer.value()->dump() : "none");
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
    std::shared_ptr<DesktopRunnerHost> host;
};

std::string refused(const std::string& code, const std::string& message) {
    return code + ": " + message;
}
std::string refused(const DesktopChannelError& error) {
    return refused(error.code(), error.message().value_or(""));
}

TEST_F(DesktopChannelArgumentsTest, WrongKindsAndControlCharactersChangeNothing) {
    const auto windowInvalid = refused(DesktopWindowChannel::invalid());
    const auto recordingsInvalid = refused(DesktopChannelRouter::recordingsInvalid());
    const auto noArguments =
        refused("companion_invalid_request", "Backend commands do not accept arguments.");
    const auto badID = refused(DesktopChannelRouter::invalidBackendID());
    const auto google = refused("companion_invalid_request", "Google needs one interactive flag.");
    const auto backendEventsInvalid =
        refused("companion_invalid_request", "Backend events do not accept arguments.");
    const auto installEventsInvalid =
        refused("companion_invalid_request", "Model install events do not accept arguments.");
    const auto badMethod = refused("companion_invalid_request", "The method name is not valid.");
    const auto badChannel = refused("companion_invalid_request", "The channel name is not valid.");
    const std::optional<Json> none;
    const Json five(5);
    struct Row {
        std::string channel;
        std::string method;
        std::optional<Json> arguments;
        std::string reply;
    };
    const std::vector<Row> rows = {
        // The window channel, answered inside the app.
        {window, "close", five, windowInvalid},
        {window, "quit", five, windowInvalid},
        {window, "quit", Json("now"), windowInvalid},
        {window, "log", five, windowInvalid},
        {window, "log", none, windowInvalid},
        {window, "log", Json{{"message", 1}}, windowInvalid},
        {window, "log", Json{{"level", Json::array()}, {"message", "m"}}, windowInvalid},
        {window, "problemReportFacts", Json::object(), windowInvalid},
        {window, "forgetProblemLog", Json(true), windowInvalid},
        {window, "startsWithComputer", Json::array({1}), windowInvalid},
        {window, "setStartsWithComputer", Json("yes"), windowInvalid},
        {window, "setStartsWithComputer", none, windowInvalid},
        {window, "setStartsWithComputer", Json(1), windowInvalid},
        {window, "preferencesFolder", Json(0), windowInvalid},
        {window, "systemTimeZone", Json("UTC"), windowInvalid},
        {window, "openLoginItemsSettings", Json::object(), windowInvalid},
        // The backend channel, answered by the transport program's router.
        {backend, "setRecordingActive", Json("yes"),
         refused("companion_invalid_request", "The recording state is missing.")},
        {backend, "storeOpenRouterKey", five,
         refused("companion_invalid_request", "The key is missing.")},
        {backend, "removeOpenRouterKey", Json{{"x", 1}}, noArguments},
        {backend, "openRouterKeyState", Json(1), noArguments},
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
        // The recordings channel: the recordings program's calls, and the app's own import and
        // export with their own errors for missing arguments.
        {recordings, "deleteAllRecordings", five, recordingsInvalid},
        {recordings, "openRouterKeyChanged", Json(true), recordingsInvalid},
        {recordings, "writeRecording", Json("x"), recordingsInvalid},
        {recordings, "writeBundle", Json::array({1}), recordingsInvalid},
        {recordings, "writeFile", Json(1.5), recordingsInvalid},
        {recordings, "importFile", Json(false), recordingsInvalid},
        {recordings, "importAudio", five, refused(DesktopImportChannel::failed())},
        {recordings, "exportFile", five, refused(DesktopExportChannel::invalid())},
        {recordings, "exportAudio", Json("x"), refused(DesktopExportChannel::invalid())},
        {recordings, "exportBundle", Json::array(), refused(DesktopExportChannel::invalid())},
        // The event channels, answered by the bridge.
        {backendEvents, "listen", Json(1), backendEventsInvalid},
        {backendEvents, "cancel", Json::object(), backendEventsInvalid},
        {installEvents, "listen", Json{{"x", 1}}, installEventsInvalid},
        {installEvents, "cancel", Json("x"), installEventsInvalid},
        {recordingsEvents, "listen", Json("a"), recordingsInvalid},
        {recordingsEvents, "cancel", five, recordingsInvalid},
        // Control characters in method and channel names.
        {window, "quit\x01", none, windowInvalid},
        {window, std::string("quit\0x", 6), none, windowInvalid},
        {backend, "startBackend\n", none, badMethod},
        {backend, "stopBackend\xc2\x9f", none, badMethod},
        {recordings, "deleteAllRecordings\x7f", none, recordingsInvalid},
        {backendEvents, "listen\t", none, badMethod},
        {installEvents, "listen\r", none, badMethod},
        {recordingsEvents, "listen\x1b", none, recordingsInvalid},
        {window + std::string("\0x", 2), "quit", none, badChannel},
        {window + "\x01", "quit", none, badChannel},
        {backend + "\n", "startBackend", none, badChannel},
        {recordings + "\x7f", "deleteAllRecordings", none, badChannel},
        {backendEvents + "\x1f", "listen", none, badChannel},
    };
    for (const auto& row : rows)
        EXPECT_EQ(call(row.channel, row.method, row.arguments), row.reply)
            << row.channel << " " << row.method << " "
            << (row.arguments ? row.arguments->dump() : "none");

    EXPECT_EQ(services->calls, std::vector<std::string>{});
    EXPECT_EQ(touches->now(), std::vector<std::string>{});
    for (const auto& line : log.lines()) EXPECT_NE(line.rfind("app:", 0), 0u) << line;
    // The same calls with their arguments do reach their services.
    EXPECT_EQ(call(window, "setStartsWithComputer", Json(true)), R"(result "notRegistered")");
    EXPECT_EQ(call(backend, "openRouterKeyState", none),
              refused(DesktopChannelRouter::cloudUnavailable()));
    EXPECT_EQ(services->calls, std::vector<std::string>{"cloud.keyState"});
    EXPECT_EQ(touches->now(), std::vector<std::string>{"enable"});
}

}  // namespace
}  // namespace kavri::desktopchannelargumentstest
