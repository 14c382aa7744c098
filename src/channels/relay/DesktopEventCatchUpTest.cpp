/*
 * Checks the catch-up reading of desktop channel events and relay messages against tables. Each
 * row of the first test pairs a channel and an event value with the expected kind and key. The
 * second test checks that only event, error and end messages are read by content and that every
 * other message is always kept.
 */
#include "channels/relay/DesktopEventCatchUp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayValues.hpp"

namespace kavri::desktopeventcatchuptest {
namespace {

using Kind = DesktopCatchUp::Kind;

// The channel names are copied into strings so that the rows can hold them and print them in
// failure messages.
const std::string backendEvents(DesktopChannel::backendEvents);
const std::string installs(DesktopChannel::modelInstallEvents);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);
const std::string progress(DesktopOperationChannel::progress);

// The relay value of a progress document: its bytes.
Json progressValue(const std::string& document) {
    // Progress events travel as encoded bytes, which the reader decodes and then reads as JSON
    // text.
    return DesktopRelayValues::encode(Json::binary({document.begin(), document.end()}));
}

TEST(DesktopEventCatchUpTest, EachEventIsWhatAReaderCatchingUpNeedsOfIt) {
    struct Row {
        std::string channel;
        Json value;
        Kind kind;
        std::string key;
    };
    // A string literal here becomes a JSON string value rather than parsed JSON; for the backend
    // and install channels the reader parses that text into the event object, and "not JSON"
    // parses to nothing, giving moment.
    const Row rows[] = {
        // One topic for the backend's state: a window and its code stand in its place.
        {backendEvents, R"({"state":"backend_available"})", Kind::latest, "backend_events/backend"},
        {backendEvents, R"({"state":"pair_window","address":"a"})", Kind::latest,
         "backend_events/backend"},
        {backendEvents, R"({"state":"pairing_code","code":"12 34"})", Kind::latest,
         "backend_events/backend"},
        {backendEvents, R"({"state":"backend_damaged"})", Kind::latest, "backend_events/backend"},
        {backendEvents, R"({"state":"phone_activity","link":"network","action":"idle"})",
         Kind::latest, "backend_events/phone_activity"},
        {backendEvents, R"({"state":"phone_check_in","standing":"ok"})", Kind::latest,
         "backend_events/phone_check_in"},
        {backendEvents,
         R"({"state":"phone_waiting_job","action":"transcribe","recording":"r1","held":"turn"})",
         Kind::latest, "backend_events/phone_waiting_job/transcribe/r1"},
        {backendEvents, R"({"state":"phone_job_ended","action":"transcribe","outcome":"sent"})",
         Kind::end, ""},
        {backendEvents, R"({"state":"confirmed"})", Kind::end, ""},
        {backendEvents, R"({"state":"unpaired"})", Kind::end, ""},
        {backendEvents, R"({"state":"something_new"})", Kind::moment, ""},
        {backendEvents, "not JSON", Kind::moment, ""},
        // Installs: the latest progress of each package, every end.
        {installs, R"({"backend":"local:a","phase":"downloading","received":1,"total":2})",
         Kind::latest, "model_install_events/local:a"},
        {installs, R"({"backend":"local:a","phase":"waiting","received":0,"total":2})",
         Kind::latest, "model_install_events/local:a"},
        {installs, R"({"backend":"local:a","phase":"installed","received":2,"total":2})", Kind::end,
         ""},
        {installs, R"({"backend":"local:a","phase":"no_room","received":0,"total":2})", Kind::end,
         ""},
        // Recordings events travel as objects.
        {recordingsEvents, Json::parse(R"({"type":"captureStarted","id":"a"})"), Kind::latest,
         "recordings_events/capture"},
        {recordingsEvents, Json::parse(R"({"type":"captureFailure","code":"x"})"), Kind::latest,
         "recordings_events/capture"},
        {recordingsEvents, Json::parse(R"({"type":"level","value":{"$double":0.5}})"), Kind::latest,
         "recordings_events/level"},
        {recordingsEvents, Json::parse(R"({"type":"recordingsChanged"})"), Kind::end, ""},
        {recordingsEvents, Json(7), Kind::moment, ""},
        // A job's units and states in their latest form; its sealed lines always.
        {progress, progressValue(R"({"requestId":"j1","completedUnits":1,"totalUnits":2})"),
         Kind::latest, "operations_progress/j1/completedUnits"},
        {progress, progressValue(R"({"requestId":"j1","turn":true})"), Kind::latest,
         "operations_progress/j1/turn"},
        {progress, progressValue(R"({"requestId":"j1","linesCompleted":3,"linesNonce":"n"})"),
         Kind::always, ""},
        {progress, Json("unreadable"), Kind::always, ""},
        // The browser's addresses: nothing stands in for them.
        {std::string(DesktopChannel::browser), "https://example.com/", Kind::end, ""},
    };
    // The waiting-job key is built from state, action and recording
    // (backend_events/phone_waiting_job/transcribe/r1), so "held" plays no part and two waits that
    // differ only in it share one key.
    for (const auto& row : rows) {
        // Json(7) and Json("unreadable") hold no object, so each takes its channel's unreadable
        // kind: moment for recordings, always for progress. The linesCompleted report has none of
        // the latest-form fields and is always kept, and the browser channel has no reading, so it
        // counts as an end.
        const auto catchUp = DesktopEventCatchUp::ofEvent(row.channel, row.value);
        // Dumping the value names the failing row, since every row runs in the same loop.
        EXPECT_EQ(catchUp.kind, row.kind) << row.channel << " " << row.value.dump();
        EXPECT_EQ(catchUp.key, row.key) << row.channel << " " << row.value.dump();
    }
}

// Any message with an id, and any without a string channel (listen, cancel), is always kept, even
// when it names a channel and method; only a channel with event, error or end is read further.
TEST(DesktopEventCatchUpTest, OnlyEventMessagesAreLeftOutOrReplaced) {
    const struct {
        const char* message;
        Kind kind;
    } rows[] = {
        {R"({"channel":"dk.ulvmarkhaven.kavri.desktop/backend_events",)"
         R"("event":"{\"state\":\"idle\"}"})",
         Kind::latest},
        {R"({"channel":"dk.ulvmarkhaven.kavri.desktop/backend_events","error":{"code":"x"}})",
         Kind::end},
        {R"({"channel":"dk.ulvmarkhaven.kavri.desktop/backend_events","end":true})", Kind::end},
        {R"({"id":1,"channel":"c","method":"m","arguments":null})", Kind::always},
        {R"({"id":1,"result":null})", Kind::always},
        {R"({"listen":"c","arguments":null})", Kind::always},
        {R"({"cancel":"c"})", Kind::always},
    };
    for (const auto& row : rows) {
        // The first row's event is JSON text holding state idle, so it reads as the latest of the
        // backend topic.
        EXPECT_EQ(DesktopEventCatchUp::ofRelayMessage(Json::parse(row.message)).kind, row.kind)
            << row.message;
    }
}

}  // namespace
}  // namespace kavri::desktopeventcatchuptest
