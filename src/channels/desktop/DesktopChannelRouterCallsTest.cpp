/*
 * Tests how DesktopChannelRouter turns desktop channel calls into service calls and answers, using
 * a FakeRouterServices that records each call as "service.method argument" text and replies from
 * maps the test fills. RouterFixture builds one router over those services, a sink that records
 * emitted events, a browser opener that only records addresses, and a delay hook that queues work
 * on a DelayedScheduler running in virtual time, so retries run only when a test advances the
 * clock. Most tests set replies, make one call, then compare the single answer and the ordered
 * call list. Others check the start fetch retry schedule, pending sign-in state, event replay and
 * the stage map built from a model listing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/desktop/testing/FakeRouterServices.hpp"
#include "channels/relay/DelayedScheduler.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::desktopchannelroutercallstest {
namespace {

using Answer = DesktopChannelAnswer;
using Calls = std::vector<std::string>;
using std::chrono::seconds;
using testing::FakeRouterServices;
using testing::RecordingEventSink;

// The channel names as strings, so expected sink lines can be built as the channel name, a space
// and the event JSON.
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string installEvents(DesktopChannel::modelInstallEvents);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);

// Wraps a router error as a failure answer, so table rows can name the expected error directly.
Answer failed(const DesktopChannelError& error) {
    return Answer::failure(error);
}
// Every argument check in these tests fails with this one code; only the message differs between
// cases.
Answer invalid(const char* message) {
    return failed(DesktopChannelError("companion_invalid_request", message));
}
// Expected answer whenever a command that takes no arguments is given any value other than none or
// JSON null.
const Answer noArguments = invalid("Backend commands do not accept arguments.");
// A success answer with no value, which commands give when the service only reports true.
const Answer done = Answer::result();

// One router over fake services, a recording sink and a scheduler on virtual time.
class RouterFixture : public ::testing::Test {
  protected:
    // Held replies keep the router, which keeps the services.
    void TearDown() override { services->held.clear(); }

    // One object plays several service roles and is passed three times in the router's services
    // list, with its broker as the other entry, so calls made through those roles land in one call
    // list.
    std::shared_ptr<FakeRouterServices> services = std::make_shared<FakeRouterServices>();
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    DelayedScheduler scheduler{DelayedScheduler::VirtualTime{}};
    // Addresses the router asked to open in a browser, in order; nothing is actually opened.
    std::vector<std::string> opened;
    // Every delay in seconds the router asked for, in order, so tests can check the retry schedule
    // itself apart from when the work ran.
    std::vector<double> scheduledDelays;
    // The opener and delay hooks capture this, so they are valid only while the fixture lives; the
    // router is declared after the members they touch, so those are built first.
    std::shared_ptr<DesktopChannelRouter> router = DesktopChannelRouter::make(
        {services, services->broker, services, services}, sink,
        [this](const std::string& address) { opened.push_back(address); },
        [this](double delay, std::function<void()> work) {
            scheduledDelays.push_back(delay);
            // The delay arrives as fractional seconds and is converted to the scheduler's clock,
            // so 1.0 becomes one second of virtual time and the work runs only once a test
            // advances that far.
            scheduler.after(std::chrono::duration_cast<DelayedScheduler::Clock::duration>(
                                std::chrono::duration<double>(delay)),
                            std::move(work));
        });

    // Every answer the call gave so far.
    std::shared_ptr<std::vector<Answer>> call(const std::string& method,
                                              std::optional<Json> arguments = std::nullopt) {
        // Answers are collected in shared storage that the callback keeps alive, so a reply that
        // arrives later, after the scheduler runs or a held reply is released, still lands where
        // the test can see it.
        auto answers = std::make_shared<std::vector<Answer>>();
        router->backend(method, arguments,
                        [answers](Answer answer) { answers->push_back(std::move(answer)); });
        return answers;
    }
    std::optional<Answer> only(const std::string& method,
                               std::optional<Json> arguments = std::nullopt) {
        auto answers = call(method, std::move(arguments));
        // Zero answers and more than one both give nullopt, so a comparison with an expected
        // answer fails when the router stays silent or answers twice.
        if (answers->size() != 1) return std::nullopt;
        return answers->front();
    }
    std::shared_ptr<std::vector<Answer>> recordingsCall(const std::string& method,
                                                        std::optional<Json> arguments) {
        auto answers = std::make_shared<std::vector<Answer>>();
        // Same collecting scheme as call, but through the recordings entry point rather than the
        // backend one.
        router->recordingsCall(method, arguments,
                               [answers](Answer answer) { answers->push_back(std::move(answer)); });
        return answers;
    }
};

// One row of the backend method table: the call, the replies the services give, the calls expected
// in order, and the single answer expected.
struct BackendCase {
    const char* method;
    std::optional<Json> arguments;
    // Replies keyed by "service.method"; a method with no entry gets no reply, as the unavailable
    // rows show.
    std::map<std::string, Json> answers;
    // Replies of the recordings service keyed by method name, each a pair of reply text and
    // refusal word.
    std::map<std::string, FakeRouterServices::RecordingsReply> recordings;
    Calls calls;
    Answer answer;
};

// A model listing with a top-level active transcription model and one active speakers model, from
// which the router derives the stage map speakers to diar:1 and transcription to whisper:base.
const std::string snapshot =
    R"({"active":"whisper:base","models":[{"id":"diar:1","purpose":"speakers","active":true}]})";
// A well-formed install progress event, used both as a reply to followModelInstall and as an event
// pushed to the sink.
const std::string installEvent =
    R"({"backend":"whisper:base","phase":"downloading","received":1,"total":2})";

TEST_F(RouterFixture, BackendMethodTable) {
    // Rows show that argument checks come before any service call: a refused argument leaves the
    // call list empty. JSON null counts as no arguments for commands that take none, while an
    // object, array, number, string or boolean is refused. deleteAllData and forgetPairedPhone
    // first clear the recordings with an empty object and reach the transport only on success; a
    // refusal word "invalid" there becomes recordingsUnavailable. A successful choice or listing
    // asks the transport to fetch the missing models for each stage.
    const std::vector<BackendCase> cases = {
        {"setRecordingActive",
         Json(true),
         {},
         {},
         {"transport.setRecordingActive true", "inference.setRecordingActive true"},
         Answer::result(Json(true))},
        {"setRecordingActive",
         Json(false),
         {},
         {},
         {"transport.setRecordingActive false", "inference.setRecordingActive false"},
         Answer::result(Json(true))},
        {"setRecordingActive",
         Json("true"),
         {},
         {},
         {},
         invalid("The recording state is missing.")},
        {"setRecordingActive",
         std::nullopt,
         {},
         {},
         {},
         invalid("The recording state is missing.")},
        {"selectTranscriptionBackend",
         Json("whisper:base"),
         {},
         {},
         {"inference.selectTranscriptionBackend whisper:base"},
         failed(DesktopChannelRouter::unavailable())},
        {"selectTranscriptionBackend",
         Json("whisper:base"),
         {{"inference.selectTranscriptionBackend", false}},
         {},
         {"inference.selectTranscriptionBackend whisper:base"},
         failed(DesktopChannelRouter::backendRejected())},
        {"selectTranscriptionBackend",
         Json("whisper:base"),
         {{"inference.selectTranscriptionBackend", true}},
         {},
         {"inference.selectTranscriptionBackend whisper:base",
          R"(transport.fetchMissingModels {"transcription":"whisper:base"})"},
         done},
        {"selectTranscriptionBackend",
         Json("has space"),
         {},
         {},
         {},
         failed(DesktopChannelRouter::invalidBackendID())},
        {"installModel",
         Json("whisper:base"),
         {},
         {},
         {"transport.installModel whisper:base"},
         failed(DesktopChannelRouter::unavailable())},
        {"installModel",
         Json("whisper:base"),
         {{"transport.installModel", false}},
         {},
         {"transport.installModel whisper:base"},
         failed(DesktopChannelRouter::modelRejected())},
        {"cancelModelInstall",
         Json("m"),
         {{"transport.cancelModelInstall", true}},
         {},
         {"transport.cancelModelInstall m"},
         done},
        {"removeModel",
         Json("m"),
         {{"transport.removeModel", true}},
         {},
         {"transport.removeModel m"},
         done},
        {"installModel", Json("a b"), {}, {}, {}, failed(DesktopChannelRouter::invalidBackendID())},
        {"installModel", Json(5), {}, {}, {}, failed(DesktopChannelRouter::invalidBackendID())},
        {"transcriptionBackends",
         std::nullopt,
         {{"inference.transcriptionBackends", snapshot}},
         {},
         {"inference.transcriptionBackends",
          R"(transport.fetchMissingModels {"speakers":"diar:1","transcription":"whisper:base"})"},
         Answer::result(Json(snapshot))},
        {"transcriptionBackends",
         std::nullopt,
         {},
         {},
         {"inference.transcriptionBackends"},
         failed(DesktopChannelRouter::unavailable())},
        {"transcriptionBackends",
         std::nullopt,
         {{"inference.transcriptionBackends", "\xff\xfe"}},
         {},
         {"inference.transcriptionBackends"},
         failed(DesktopChannelRouter::unavailable())},
        {"computerScore",
         std::nullopt,
         {{"inference.computerScore", R"({"score":3})"}},
         {},
         {"inference.computerScore"},
         Answer::result(Json(R"({"score":3})"))},
        {"checkComputerScore",
         Json(nullptr),
         {{"inference.computerScore", "{}"}},
         {},
         {"inference.computerScore check"},
         Answer::result(Json("{}"))},
        {"computerScore",
         std::nullopt,
         {},
         {},
         {"inference.computerScore"},
         failed(DesktopChannelRouter::unavailable())},
        {"computerScore", Json::object(), {}, {}, {}, noArguments},
        {"transcriptionBackends", Json(1), {}, {}, {}, noArguments},
        {"followModelInstall",
         std::nullopt,
         {},
         {},
         {"transport.followModelInstall"},
         failed(DesktopChannelRouter::unavailable())},
        {"followModelInstall",
         std::nullopt,
         {{"transport.followModelInstall", installEvent}},
         {},
         {"transport.followModelInstall"},
         Answer::result(Json(installEvent))},
        {"followModelInstall",
         std::nullopt,
         {{"transport.followModelInstall", "free text"}},
         {},
         {"transport.followModelInstall"},
         done},
        {"backendAtRest",
         std::nullopt,
         {},
         {},
         {"transport.backendAtRest"},
         failed(DesktopChannelRouter::unavailable())},
        {"backendAtRest",
         std::nullopt,
         {{"transport.backendAtRest", false}},
         {},
         {"transport.backendAtRest"},
         Answer::result(Json(false))},
        {"credentialSelfCheck",
         std::nullopt,
         {{"transport.credentialSelfCheck", true}},
         {},
         {"transport.credentialSelfCheck"},
         Answer::result(Json(true))},
        {"credentialSelfCheck", Json("x"), {}, {}, {}, noArguments},
        {"browserNotOpened", Json(true), {}, {}, {}, noArguments},
        {"startBackend", Json::array(), {}, {}, {}, noArguments},
        {"openPairingWindow",
         Json(nullptr),
         {{"transport.openPairingWindow", true}},
         {},
         {"transport.openPairingWindow"},
         done},
        {"closePairingWindow",
         std::nullopt,
         {{"transport.closePairingWindow", false}},
         {},
         {"transport.closePairingWindow"},
         failed(DesktopChannelRouter::commandRejected())},
        {"confirmCodesMatch",
         std::nullopt,
         {},
         {},
         {"transport.confirmCodesMatch"},
         failed(DesktopChannelRouter::unavailable())},
        {"stopPhoneJob",
         std::nullopt,
         {{"transport.stopPhoneJob", true}},
         {},
         {"transport.stopPhoneJob"},
         done},
        {"googleSignOut",
         std::nullopt,
         {{"transport.googleSignOut", true}},
         {},
         {"transport.googleSignOut"},
         done},
        {"unpairPairedPhone",
         std::nullopt,
         {{"transport.unpairPairedPhone", true}},
         {},
         {"transport.unpairPairedPhone"},
         done},
        {"resumePairedPhone",
         std::nullopt,
         {{"transport.resumePairedPhone", true}},
         {},
         {"transport.resumePairedPhone"},
         done},
        {"takeOverPhone",
         std::nullopt,
         {{"transport.takeOverPhone", true}},
         {},
         {"transport.takeOverPhone"},
         done},
        {"stopBackend",
         std::nullopt,
         {{"transport.stopBackend", true}},
         {},
         {"transport.stopBackend"},
         done},
        {"deleteAllData",
         std::nullopt,
         {{"transport.deleteAllData", true}},
         {{"deleteAllRecordings", {"null", std::nullopt}}},
         {"recordings.deleteAllRecordings {}", "transport.deleteAllData"},
         done},
        {"forgetPairedPhone",
         std::nullopt,
         {{"transport.forgetPairedPhone", false}},
         {{"deleteAllRecordings", {"{}", std::nullopt}}},
         {"recordings.deleteAllRecordings {}", "transport.forgetPairedPhone"},
         failed(DesktopChannelRouter::commandRejected())},
        {"deleteAllData",
         std::nullopt,
         {{"transport.deleteAllData", true}},
         {{"deleteAllRecordings", {std::nullopt, "refused"}}},
         {"recordings.deleteAllRecordings {}"},
         failed(DesktopChannelRouter::recordingsRefused())},
        {"forgetPairedPhone",
         std::nullopt,
         {{"transport.forgetPairedPhone", true}},
         {{"deleteAllRecordings", {std::nullopt, "invalid"}}},
         {"recordings.deleteAllRecordings {}"},
         failed(DesktopChannelRouter::recordingsUnavailable())},
        {"deleteAllData",
         std::nullopt,
         {},
         {},
         {"recordings.deleteAllRecordings {}"},
         failed(DesktopChannelRouter::recordingsUnavailable())},
        {"noSuchMethod", std::nullopt, {}, {}, {}, Answer::notImplemented()},
        {"noSuchMethod", Json(1), {}, {}, {}, noArguments},
    };
    for (const auto& row : cases) {
        // Names the row in failure output as the method and dumped arguments, since many rows
        // share a method.
        SCOPED_TRACE(std::string(row.method) + " " +
                     (row.arguments ? row.arguments->dump() : "(none)"));
        // Replies are replaced per row, not merged, and the call list is cleared, so each row
        // checks only its own calls.
        services->answers = row.answers;
        services->recordings = row.recordings;
        services->calls.clear();
        EXPECT_EQ(only(row.method, row.arguments), row.answer);
        EXPECT_EQ(services->calls, row.calls);
    }
}

// setRecordingActive answers true within the call itself; the answer does not wait on a reply from
// either service.
TEST_F(RouterFixture, SetRecordingActiveAnswersWithoutWaitingForServices) {
    services->holding = {"transport.startBackend"};
    EXPECT_EQ(only("setRecordingActive", Json(true)), Answer::result(Json(true)));
}

// A call on another channel name is answered as not implemented before any service is reached,
// even for a method the backend channel knows.
TEST_F(RouterFixture, OtherChannelsAreNotImplemented) {
    std::vector<Answer> answers;
    router->handle("dk.ulvmarkhaven.kavri.desktop/window", "startBackend", std::nullopt,
                   [&](Answer answer) { answers.push_back(answer); });
    EXPECT_EQ(answers, std::vector<Answer>{Answer::notImplemented()});
    EXPECT_TRUE(services->calls.empty());
}

// Like BackendCase without recordings replies; the recordings reply for key changes is set once
// for the whole table.
struct KeyCase {
    const char* method;
    std::optional<Json> arguments;
    std::map<std::string, Json> answers;
    Calls calls;
    Answer answer;
};

TEST_F(RouterFixture, OpenRouterKeyCalls) {
    // The recordings service accepts each key change notice, so a successful store or removal is
    // followed by one notice carrying a removed flag.
    services->recordings = {{"openRouterKeyChanged", {"null", std::nullopt}}};
    // The key state number maps 0 to missing, 1 to stored and 2 to rejected, and any other number,
    // such as 7, also reads as missing. A false store answers false with no notice, a non-string
    // key is refused before any call, and no reply from the cloud service gives cloudUnavailable.
    const std::vector<KeyCase> cases = {
        {"storeOpenRouterKey",
         Json("sk-1"),
         {{"cloud.storeKey", true}},
         {"cloud.storeKey sk-1", R"(recordings.openRouterKeyChanged {"removed":false})"},
         Answer::result(Json(true))},
        {"removeOpenRouterKey",
         std::nullopt,
         {{"cloud.removeKey", true}},
         {"cloud.removeKey", R"(recordings.openRouterKeyChanged {"removed":true})"},
         Answer::result(Json(true))},
        // Neither removing nor reading the key looks at the arguments.
        {"removeOpenRouterKey",
         Json::object({{"x", 1}}),
         {{"cloud.removeKey", true}},
         {"cloud.removeKey", R"(recordings.openRouterKeyChanged {"removed":true})"},
         Answer::result(Json(true))},
        {"storeOpenRouterKey",
         Json("sk-1"),
         {{"cloud.storeKey", false}},
         {"cloud.storeKey sk-1"},
         Answer::result(Json(false))},
        {"removeOpenRouterKey",
         std::nullopt,
         {},
         {"cloud.removeKey"},
         failed(DesktopChannelRouter::cloudUnavailable())},
        {"storeOpenRouterKey",
         Json(12),
         {{"cloud.storeKey", true}},
         {},
         invalid("The key is missing.")},
        {"openRouterKeyState",
         std::nullopt,
         {{"cloud.keyState", 0}},
         {"cloud.keyState"},
         Answer::result(Json("missing"))},
        {"openRouterKeyState",
         Json::object(),
         {{"cloud.keyState", 1}},
         {"cloud.keyState"},
         Answer::result(Json("stored"))},
        {"openRouterKeyState",
         Json(5),
         {{"cloud.keyState", 2}},
         {"cloud.keyState"},
         Answer::result(Json("rejected"))},
        {"openRouterKeyState",
         Json(nullptr),
         {{"cloud.keyState", 1}},
         {"cloud.keyState"},
         Answer::result(Json("stored"))},
        {"openRouterKeyState",
         std::nullopt,
         {{"cloud.keyState", 2}},
         {"cloud.keyState"},
         Answer::result(Json("rejected"))},
        {"openRouterKeyState",
         std::nullopt,
         {{"cloud.keyState", 7}},
         {"cloud.keyState"},
         Answer::result(Json("missing"))},
        {"openRouterKeyState",
         std::nullopt,
         {},
         {"cloud.keyState"},
         failed(DesktopChannelRouter::cloudUnavailable())},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.method));
        services->answers = row.answers;
        services->calls.clear();
        EXPECT_EQ(only(row.method, row.arguments), row.answer);
        EXPECT_EQ(services->calls, row.calls);
    }
}

// No recordings reply is set, so the key change notice fails; the store still answers true and the
// failure shows only as one log line.
TEST_F(RouterFixture, AnUnrecordedKeyChangeIsLoggedAndStillTrue) {
    testing::CapturedLog log;
    services->answers = {{"cloud.storeKey", true}};
    EXPECT_EQ(only("storeOpenRouterKey", Json("sk-1")), Answer::result(Json(true)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "openrouter: the key change was not recorded for the phone"});
}

// A recordings reply as reply text and refusal word, with the answer expected from the pair.
struct RefusalCase {
    std::optional<std::string> bytes;
    std::optional<std::string> refusal;
    Answer answer;
};

// A refusal word wins over any reply text, as the "{}" plus "refused" row shows. Text must parse
// as exactly one JSON value, surrounding spaces allowed: " 3 " gives 3, while "1,2" and "1],[2"
// fail. JSON null becomes a plain success. Known words map to their own errors, "unknown" means
// not implemented, and any other word, even "recordings_refused", gives recordingsUnavailable.
TEST_F(RouterFixture, RecordingsRepliesAndEveryRefusalWord) {
    const std::vector<RefusalCase> cases = {
        {"{\"a\":1}", std::nullopt, Answer::result(Json{{"a", 1}})},
        {"null", std::nullopt, done},
        {" 3 ", std::nullopt, Answer::result(Json(3))},
        {"\"text\"", std::nullopt, Answer::result(Json("text"))},
        {"1,2", std::nullopt, failed(DesktopChannelRouter::recordingsUnavailable())},
        {"1],[2", std::nullopt, failed(DesktopChannelRouter::recordingsUnavailable())},
        {"not json", std::nullopt, failed(DesktopChannelRouter::recordingsUnavailable())},
        {std::nullopt, std::nullopt, failed(DesktopChannelRouter::recordingsUnavailable())},
        {"{}", "refused", failed(DesktopChannelRouter::recordingsRefused())},
        {std::nullopt, "unknown", Answer::notImplemented()},
        {std::nullopt, "invalid", failed(DesktopChannelRouter::recordingsInvalid())},
        {std::nullopt, "storage_low", failed(DesktopChannelRouter::storageLow())},
        {std::nullopt, "outline_changed", failed(DesktopChannelRouter::outlineChanged())},
        {std::nullopt, "openrouter_unavailable", failed(DesktopChannelRouter::cloudUnavailable())},
        {std::nullopt, "output_formats_refused",
         failed(DesktopChannelRouter::outputFormatsRefused())},
        {std::nullopt, "import_not_audio",
         failed(DesktopChannelError("import_not_audio", "The file was not imported."))},
        {std::nullopt, "capture_active",
         failed(DesktopChannelError("capture_active", "The file was not imported."))},
        {std::nullopt, "recordings_refused", failed(DesktopChannelRouter::recordingsUnavailable())},
        {"{}", "something", failed(DesktopChannelRouter::recordingsUnavailable())},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE((row.bytes ? *row.bytes : "-") + " / " + (row.refusal ? *row.refusal : "-"));
        // Only listRecordings has a reply, replaced for each row.
        services->recordings = {{"listRecordings", {row.bytes, row.refusal}}};
        auto answers = recordingsCall("listRecordings", std::nullopt);
        EXPECT_EQ(*answers, std::vector<Answer>{row.answer});
    }
}

TEST_F(RouterFixture, RecordingsArgumentsTravelAsRelayJson) {
    services->recordings = {{"updateRecording", {"null", std::nullopt}}};
    // Arguments go to the recordings service as relay JSON text: none, JSON null and any
    // non-object send the empty object, and inside an object binary values travel wrapped in a
    // "$bytes" object and doubles in a "$double" object, while strings pass unchanged.
    const std::vector<std::pair<std::optional<Json>, std::string>> cases = {
        {std::nullopt, "{}"},
        {Json(nullptr), "{}"},
        // Arguments that are no object travel as the empty one.
        {Json::array({1}), "{}"},
        {Json(5), "{}"},
        {Json("x"), "{}"},
        {Json(true), "{}"},
        {Json{{"id", "a/b"}, {"bytes", Json::binary({1, 2})}, {"x", 0.5}},
         R"({"id":"a/b","bytes":{"$bytes":"AQI="},"x":{"$double":0.5}})"},
    };
    for (const auto& [arguments, sent] : cases) {
        services->calls.clear();
        EXPECT_EQ(*recordingsCall("updateRecording", arguments), std::vector<Answer>{done});
        EXPECT_EQ(services->calls, Calls{"recordings.updateRecording " + sent});
    }
}

TEST_F(RouterFixture, ExportMethodsAndUnwritableArgumentsNeverReachTheRecordings) {
    // The three export methods answer not implemented without any recordings call.
    for (const char* method : {"exportFile", "exportAudio", "exportBundle"}) {
        EXPECT_EQ(*recordingsCall(method, Json::object()),
                  std::vector<Answer>{Answer::notImplemented()});
    }
    // Log capture starts here so only the log of the rename call is checked.
    testing::CapturedLog log;
    // The title cannot be written as relay JSON, so the router answers recordingsInvalid, logs one
    // error naming the method and sends nothing.
    EXPECT_EQ(*recordingsCall("renameRecording", Json{{"title", "\xff"}}),
              std::vector<Answer>{failed(DesktopChannelRouter::recordingsInvalid())});
    EXPECT_TRUE(services->calls.empty());
    EXPECT_EQ(log.messages(KavriLog::Level::error),
              std::vector<std::string>{"renameRecording: its arguments cannot be passed on"});
}

// Google sign-in.

const Json interactive = {{"interactive", true}};
// The only address form the router opens in these sign-in tests: https on the exact host, with a
// path and query.
const std::string signInPage = "https://accounts.google.com/o/oauth2/auth?x=1";
// An account reply whose signedIn is a boolean, which is what passes the router's check.
const std::string account = R"({"signedIn":true,"devices":[],"email":"a@b.c"})";

TEST_F(RouterFixture, GoogleAccountNeedsOneInteractiveFlag) {
    // Arguments must be an object with exactly one key, interactive, holding a boolean; none, an
    // empty object, a number flag, an extra key and a bare string are each refused before any
    // service call.
    for (const auto& arguments : {std::optional<Json>(), std::optional<Json>(Json::object()),
                                  std::optional<Json>(Json{{"interactive", 1}}),
                                  std::optional<Json>(Json{{"interactive", true}, {"more", 1}}),
                                  std::optional<Json>(Json("interactive"))}) {
        EXPECT_EQ(only("googleDriveAccount", arguments),
                  invalid("Google needs one interactive flag."));
    }
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(RouterFixture, GoogleAccountStateIsChecked) {
    // With interactive false the router asks the transport for the account state and returns it
    // parsed as JSON, not as text.
    services->answers = {{"transport.googleAccountState", account}};
    EXPECT_EQ(only("googleDriveAccount", Json{{"interactive", false}}),
              Answer::result(Json::parse(account)));
    // A signedIn that is not a boolean fails the check and gives unavailable.
    services->answers = {{"transport.googleAccountState", R"({"signedIn":"yes"})"}};
    EXPECT_EQ(only("googleDriveAccount", Json{{"interactive", false}}),
              failed(DesktopChannelRouter::unavailable()));
}

TEST_F(RouterFixture, InteractiveSignInOpensOnlyTheSignInPage) {
    // Only the exact https address on the lower-case sign-in host opens; plain http, another
    // scheme, a longer host starting with the same name, a user-info part before @, a mixed-case
    // host and text that is no address are each refused.
    const std::vector<std::pair<std::string, bool>> pages = {
        {signInPage, true},
        {"http://accounts.google.com/o", false},
        {"javascript:alert(1)", false},
        {"https://accounts.google.com.evil.example/o", false},
        {"https://accounts.google.com@evil.example/o", false},
        {"https://accounts.google.com:x@evil.example/", false},
        {"https://Accounts.Google.com/o", false},
        {"not an address", false},
    };
    for (const auto& [page, opens] : pages) {
        SCOPED_TRACE(page);
        opened.clear();
        services->calls.clear();
        services->answers = {{"transport.beginGoogleSignIn", page},
                             {"transport.finishGoogleSignIn", account}};
        auto answer = only("googleDriveAccount", interactive);
        // On success the browser opens once and the finish call follows begin; on refusal the
        // finish call is never made.
        if (opens) {
            EXPECT_EQ(opened, std::vector<std::string>{page});
            EXPECT_EQ(answer, Answer::result(Json::parse(account)));
            EXPECT_EQ(services->calls,
                      (Calls{"transport.beginGoogleSignIn", "transport.finishGoogleSignIn"}));
        } else {
            EXPECT_TRUE(opened.empty());
            EXPECT_EQ(answer, failed(DesktopChannelRouter::unavailable()));
            EXPECT_EQ(services->calls, Calls{"transport.beginGoogleSignIn"});
        }
    }
    // With no begin reply at all the sign-in ends as unavailable.
    services->answers = {};
    EXPECT_EQ(only("googleDriveAccount", interactive), failed(DesktopChannelRouter::unavailable()));
}

TEST_F(RouterFixture, SignInFinishAnswers) {
    // A signInEnded of "timed_out" or "cancelled" maps to its own error, one that is not a string
    // is left alone and the account is returned, and a finish reply that is not an object, or
    // none, gives unavailable.
    const std::vector<std::pair<std::optional<std::string>, Answer>> cases = {
        {R"({"signedIn":false,"devices":[],"signInEnded":"timed_out"})",
         failed(DesktopChannelError("google_sign_in_timed_out",
                                    "The Google sign-in stopped before the browser returned."))},
        {R"({"signedIn":false,"devices":[],"signInEnded":"cancelled"})",
         failed(DesktopChannelError("google_sign_in_not_completed",
                                    "The Google sign-in returned no account."))},
        {R"({"signedIn":false,"devices":[],"signInEnded":1})",
         Answer::result(Json::parse(R"({"signedIn":false,"devices":[],"signInEnded":1})"))},
        {"[]", failed(DesktopChannelRouter::unavailable())},
        {std::nullopt, failed(DesktopChannelRouter::unavailable())},
    };
    for (const auto& [finish, answer] : cases) {
        // Each case begins with the same page so only the finish reply varies.
        services->answers = {{"transport.beginGoogleSignIn", signInPage}};
        if (finish) services->answers["transport.finishGoogleSignIn"] = *finish;
        EXPECT_EQ(only("googleDriveAccount", interactive), answer);
    }
}

TEST_F(RouterFixture, BrowserNotOpenedEndsEveryPendingSignInAndDropsLateFinishes) {
    services->answers = {{"transport.beginGoogleSignIn", signInPage}};
    // The finish reply is held, so both sign-ins stay pending with no answer yet.
    services->holding = {"transport.finishGoogleSignIn"};
    auto first = call("googleDriveAccount", interactive);
    // Keeps the first call's finish reply so it can be released after the sign-ins end.
    auto lateFinish = services->held.at("transport.finishGoogleSignIn");
    auto second = call("googleDriveAccount", interactive);
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE(second->empty());

    // browserNotOpened ends every pending sign-in at once with the browserNotOpened error and
    // itself answers done.
    EXPECT_EQ(only("browserNotOpened"), done);
    EXPECT_EQ(*first, std::vector<Answer>{failed(DesktopChannelRouter::browserNotOpened())});
    EXPECT_EQ(*second, std::vector<Answer>{failed(DesktopChannelRouter::browserNotOpened())});
    EXPECT_EQ(DesktopChannelRouter::browserNotOpened().code(), "google_browser_not_opened");

    // Finishes that arrive after the sign-ins ended are dropped, so each call keeps exactly one
    // answer.
    lateFinish(Json(account));
    services->held.at("transport.finishGoogleSignIn")(Json(account));
    EXPECT_EQ(first->size(), 1u);
    EXPECT_EQ(second->size(), 1u);
    // With nothing pending the command still succeeds.
    EXPECT_EQ(only("browserNotOpened"), done);
}

// The start fetch.

TEST_F(RouterFixture, StartFetchRetriesWithGrowingWaitsThenWarns) {
    testing::CapturedLog log;
    // A started backend kicks off a fetch of the model listing that retries while the inference
    // service gives no reply.
    services->answers = {{"transport.startBackend", true}};
    EXPECT_EQ(only("startBackend"), done);
    // 1000 virtual seconds is more than the whole schedule, whose waits sum to 1+2+4+8+16+5*30 =
    // 181 seconds.
    scheduler.advance(seconds(1'000));
    // Each wait doubles from one second and is capped at 30, for 10 retries.
    EXPECT_EQ(scheduledDelays, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
    // One attempt right after the start plus one after each of the 10 waits makes 11 listing
    // calls.
    EXPECT_EQ(std::count(services->calls.begin(), services->calls.end(),
                         "inference.transcriptionBackends"),
              11);
    // After the last try the router gives up with one log line and leaves the fetch to the next
    // listing or choice.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "models: the start fetched no models: the inference program never "
                               "answered in 10 tries; the next listing or choice fetches them"});
}

TEST_F(RouterFixture, StartFetchAttemptsFollowTheWaitsInVirtualTime) {
    services->answers = {{"transport.startBackend", true}};
    // Listing replies are held so each attempt can be answered empty by hand and timed.
    services->holding = {"inference.transcriptionBackends"};
    only("startBackend");
    std::vector<double> attemptTimes;
    const auto start = scheduler.now();
    for (int attempt = 0; attempt < 4; ++attempt) {
        attemptTimes.push_back(std::chrono::duration<double>(scheduler.now() - start).count());
        auto reply = services->held.at("inference.transcriptionBackends");
        services->held.clear();
        reply(std::nullopt);
        while (services->held.empty()) scheduler.advance(std::chrono::milliseconds(500));
    }
    // Attempt times are running sums of the waits: 0, then 0+1, 1+2 and 3+4.
    EXPECT_EQ(attemptTimes, (std::vector<double>{0, 1, 3, 7}));
    // The answer of the next attempt fetches once.
    services->held.at("inference.transcriptionBackends")(Json(snapshot));
    EXPECT_EQ(
        services->calls.back(),
        R"(transport.fetchMissingModels {"speakers":"diar:1","transcription":"whisper:base"})");
    // A good answer ends the retries with no work left queued.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(RouterFixture, StopBackendEndsTheStartFetchSilently) {
    testing::CapturedLog log;
    services->answers = {{"transport.startBackend", true}, {"transport.stopBackend", true}};
    only("startBackend");
    // Ten seconds in, attempts at 0, 1, 3 and 7 have run and the next is queued for 15.
    scheduler.advance(seconds(10));
    // Stopping cancels that queued attempt: no later calls and no giving-up log.
    EXPECT_EQ(only("stopBackend"), done);
    services->calls.clear();
    scheduler.advance(seconds(1'000));
    EXPECT_TRUE(services->calls.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RouterFixture, AListingOrChoiceEndsTheStartFetch) {
    services->answers = {{"transport.startBackend", true}};
    services->holding = {"inference.transcriptionBackends"};
    only("startBackend");
    // The start attempt's reply is kept open while a choice is made.
    auto startAttempt = services->held.at("inference.transcriptionBackends");
    services->answers["inference.selectTranscriptionBackend"] = true;
    EXPECT_EQ(only("selectTranscriptionBackend", Json("whisper:base")), done);
    services->calls.clear();
    // The choice already fetched the models, so a late answer from the start attempt fetches
    // nothing more.
    startAttempt(Json(snapshot));
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(RouterFixture, AFailedStartStartsNoFetch) {
    // A refused start answers commandRejected and schedules no listing fetch.
    services->answers = {{"transport.startBackend", false}};
    EXPECT_EQ(only("startBackend"), failed(DesktopChannelRouter::commandRejected()));
    EXPECT_EQ(services->calls, Calls{"transport.startBackend"});
}

TEST(DesktopChannelRouterLifetimeTest, StartFetchDoesNotKeepTheRouter) {
    auto services = std::make_shared<FakeRouterServices>();
    DelayedScheduler scheduler{DelayedScheduler::VirtualTime{}};
    services->answers = {{"transport.startBackend", true}};
    // No sink and no opener are given; only the delay hook is set.
    auto router = DesktopChannelRouter::make(
        {services, services->broker, services, services}, {}, {},
        [&](double delay, std::function<void()> work) {
            scheduler.after(std::chrono::duration_cast<DelayedScheduler::Clock::duration>(
                                std::chrono::duration<double>(delay)),
                            std::move(work));
        });
    router->backend("startBackend", std::nullopt, [](Answer) {});
    // The queued retry must not hold the router: once the only strong pointer is dropped it is
    // gone.
    std::weak_ptr<DesktopChannelRouter> weak = router;
    router.reset();
    EXPECT_TRUE(weak.expired());
    services->calls.clear();
    // The queued retries then run against a gone router and make no calls.
    scheduler.advance(seconds(1'000));
    EXPECT_TRUE(services->calls.empty());
}

// Events.

TEST_F(RouterFixture, BackendEventsReplayTheLatestCheckedState) {
    // Listening with no arguments sends the current state, which before any change is idle.
    EXPECT_EQ(router->listen(backendEvents, std::nullopt), std::nullopt);
    // Backend events refuse arguments, though JSON null counts as none.
    EXPECT_EQ(router->listen(backendEvents, Json(1)),
              DesktopChannelError("companion_invalid_request",
                                  "Backend events do not accept arguments."));
    // The extra key fails the state check, so the router sends backend_unavailable in its place
    // and keeps that as the state.
    router->transportStateChanged(R"({"state":"idle","note":"free text"})");
    // Listening again replays the kept unavailable state.
    EXPECT_EQ(router->listen(backendEvents, Json(nullptr)), std::nullopt);
    router->transportStateChanged(R"({"state":"idle"})");
    // Only the backend events refuse arguments; the other channels take any, and send nothing.
    EXPECT_EQ(router->listen(recordingsEvents, Json(1)), std::nullopt);
    EXPECT_EQ(router->listen(installEvents, Json::object({{"x", 1}})), std::nullopt);
    EXPECT_EQ(router->listen(recordingsEvents, std::nullopt), std::nullopt);
    // Backend events carry the state as a JSON string holding JSON text, hence the escaped quotes.
    const std::string unavailable = R"("{\"state\":\"backend_unavailable\"}")";
    EXPECT_EQ(sink->events(), (std::vector<std::string>{
                                  backendEvents + R"( "{\"state\":\"idle\"}")",
                                  backendEvents + " " + unavailable,
                                  backendEvents + " " + unavailable,
                                  backendEvents + R"( "{\"state\":\"idle\"}")",
                              }));
}

TEST_F(RouterFixture, InstallEventsThatFailTheirCheckAreDropped) {
    // Install events pass the same checks as followModelInstall replies: a backend id with a space
    // or text that is no JSON drops the event, and a passing one is sent as a JSON string of its
    // text.
    router->modelInstallChanged(installEvent);
    router->modelInstallChanged(R"({"backend":"a b","phase":"waiting","received":0,"total":1})");
    router->modelInstallChanged("free text");
    EXPECT_EQ(sink->events(),
              std::vector<std::string>{installEvents + " " + Json(installEvent).dump()});
}

TEST_F(RouterFixture, RecordingsEvents) {
    // Without ids the event only names its type; with ids it adds them as recordingIds.
    router->recordingsChanged(std::nullopt);
    router->recordingsChanged(std::vector<std::string>{"a", "b"});
    EXPECT_EQ(sink->events(),
              (std::vector<std::string>{
                  recordingsEvents + R"( {"type":"recordingsChanged"})",
                  recordingsEvents + R"( {"type":"recordingsChanged","recordingIds":["a","b"]})"}));
}

TEST_F(RouterFixture, CaptureEventsTellTransportThenInference) {
    // A capture start sets recording active and a stop or failure clears it, the transport always
    // told before inference; a level event calls neither.
    const std::vector<std::pair<std::string, Calls>> cases = {
        {R"({"type":"captureStarted","id":"a"})",
         {"transport.setRecordingActive true", "inference.setRecordingActive true"}},
        {R"({"type":"captureStopped"})",
         {"transport.setRecordingActive false", "inference.setRecordingActive false"}},
        {R"({"type":"captureFailure","code":"x"})",
         {"transport.setRecordingActive false", "inference.setRecordingActive false"}},
        {R"({"type":"level","value":0.5})", {}},
    };
    for (const auto& [event, calls] : cases) {
        services->calls.clear();
        router->recordingsAudioEvent(DesktopChannelRouter::Bytes(event.begin(), event.end()));
        EXPECT_EQ(services->calls, calls);
    }
    // Every well-formed audio event is also sent to the sink, unchanged.
    EXPECT_EQ(sink->events().size(), cases.size());
    EXPECT_EQ(sink->events().front(), recordingsEvents + " " + cases.front().first);
    // A non-string type, a non-object, a missing type or broken JSON is dropped: no sink event and
    // no service call.
    for (const std::string dropped : {R"({"type":1})", "[]", R"({"kind":"captureStarted"})", "{"}) {
        router->recordingsAudioEvent(DesktopChannelRouter::Bytes(dropped.begin(), dropped.end()));
    }
    EXPECT_EQ(sink->events().size(), cases.size());
}

TEST_F(RouterFixture, EventsForAGoneSinkAreDropped) {
    // After the test releases the sink, state changes and listening go on without error.
    sink.reset();
    router->transportStateChanged(R"({"state":"idle"})");
    EXPECT_EQ(router->listen(backendEvents, std::nullopt), std::nullopt);
}

TEST(DesktopChannelRouterStagesTest, ActiveByStage) {
    using Stages = std::map<std::string, std::string>;
    // A top-level active string names the transcription model. Each model entry that is an object
    // with a string id, a string purpose and active exactly true sets that purpose, later entries
    // winning, as y over x, and a transcription entry over the top-level value. Any non-object
    // entry, such as 7, discards all model entries but keeps the top-level value. Wrong types,
    // non-object input and text that is no JSON give an empty map.
    const std::vector<std::pair<std::string, Stages>> cases = {
        {snapshot, {{"transcription", "whisper:base"}, {"speakers", "diar:1"}}},
        {R"({"active":"w","models":[{"id":"x","purpose":"speakers","active":true},7]})",
         {{"transcription", "w"}}},
        {R"({"active":"w","models":[{"id":"x","purpose":"transcription","active":true}]})",
         {{"transcription", "x"}}},
        {R"({"models":[{"id":"x","purpose":"p","active":true},{"id":"y","purpose":"p","active":true}]})",
         {{"p", "y"}}},
        {R"({"models":[{"id":"x","purpose":"p","active":1},{"id":2,"purpose":"q","active":true},)"
         R"({"id":"z","purpose":null,"active":true}]})",
         {}},
        {R"({"active":3,"models":{}})", {}},
        {"[1]", {}},
        {"\"w\"", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const auto& [text, stages] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DesktopChannelRouter::activeByStage(
                      DesktopChannelRouter::Bytes(text.begin(), text.end())),
                  stages);
    }
}

}  // namespace
}  // namespace kavri::desktopchannelroutercallstest
