#include "channels/relay/DesktopEventCatchUp.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "platform/json/JsonReader.hpp"

namespace kavri {

namespace {

constexpr std::size_t eventDepth = 16;

// The object an event value stands for: the object itself, or the object its JSON text or its
// bytes hold.
std::optional<Json> objectOf(const Json& value) {
    const auto decoded = DesktopRelayValues::decode(value);
    if (!decoded) return std::nullopt;
    if (decoded->is_object()) return decoded;
    std::optional<Json> read;
    if (decoded->is_string()) {
        read = JsonReader::plain(decoded->get_ref<const std::string&>(), eventDepth);
    } else if (decoded->is_binary()) {
        const auto& bytes = decoded->get_binary();
        read = JsonReader::plain(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            eventDepth);
    }
    if (!read || !read->is_object()) return std::nullopt;
    return read;
}

std::string textAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool isOneOf(const std::string& value, std::initializer_list<std::string_view> values) {
    for (const auto candidate : values)
        if (value == candidate) return true;
    return false;
}

// The transport's state events: one topic for the backend's state (a pairing window and its
// code stand in its place while they last), one per standing and per waiting job.
DesktopCatchUp ofBackendEvent(const Json& event) {
    const std::string state = textAt(event, "state");
    const std::string topic = "backend_events/";
    if (isOneOf(state, {"idle", "backend_available", "backend_unavailable", "backend_damaged",
                        "pair_window", "pairing_code"}))
        return DesktopCatchUp::latest(topic + "backend");
    if (isOneOf(state, {"phone_check_in", "phone_recordings", "phone_waiting", "phone_activity"}))
        return DesktopCatchUp::latest(topic + state);
    if (state == "phone_waiting_job")
        return DesktopCatchUp::latest(topic + state + "/" + textAt(event, "action") + "/" +
                                      textAt(event, "recording"));
    if (isOneOf(state, {"phone_job_ended", "confirmed", "unpaired", "phone_replaced",
                        "phone_takeover", "backend_restored"}))
        return DesktopCatchUp::end();
    return DesktopCatchUp::moment();
}

DesktopCatchUp ofModelInstallEvent(const Json& event) {
    const std::string phase = textAt(event, "phase");
    if (isOneOf(phase, {"waiting", "downloading"}))
        return DesktopCatchUp::latest("model_install_events/" + textAt(event, "backend"));
    return DesktopCatchUp::end();
}

DesktopCatchUp ofRecordingsEvent(const Json& event) {
    const std::string type = textAt(event, "type");
    if (isOneOf(type, {"captureStarted", "captureStopped", "captureFailure"}))
        return DesktopCatchUp::latest("recordings_events/capture");
    if (type == "level") return DesktopCatchUp::latest("recordings_events/level");
    if (isOneOf(type, {"recordingsChanged", "importPicked"})) return DesktopCatchUp::end();
    return DesktopCatchUp::moment();
}

// A running job's reports: its sealed lines are content and always kept; its units and each of
// its states are enough in their latest form.
DesktopCatchUp ofJobProgress(const Json& progress) {
    const std::string job = "operations_progress/" + textAt(progress, "requestId") + "/";
    for (const char* kind :
         {"completedUnits", "computerBusy", "openRouterLine", "turn", "modelHold"}) {
        if (progress.contains(kind)) return DesktopCatchUp::latest(job + kind);
    }
    return DesktopCatchUp::always();
}

}  // namespace

DesktopCatchUp DesktopEventCatchUp::ofEvent(std::string_view channel, const Json& value) {
    struct Reading {
        std::string_view channel;
        DesktopCatchUp (*read)(const Json& event);
        // What an event that holds no object is.
        DesktopCatchUp::Kind unreadable;
    };
    static const Reading readings[] = {
        {DesktopChannel::backendEvents, ofBackendEvent, DesktopCatchUp::Kind::moment},
        {DesktopChannel::modelInstallEvents, ofModelInstallEvent, DesktopCatchUp::Kind::moment},
        {DesktopChannel::recordingsEvents, ofRecordingsEvent, DesktopCatchUp::Kind::moment},
        {DesktopOperationChannel::progress, ofJobProgress, DesktopCatchUp::Kind::always},
    };
    for (const auto& reading : readings) {
        if (reading.channel != channel) continue;
        const auto event = objectOf(value);
        return event ? reading.read(*event) : DesktopCatchUp{reading.unreadable, {}};
    }
    // Events of other channels (the browser's addresses): nothing stands in for them.
    return DesktopCatchUp::end();
}

DesktopCatchUp DesktopEventCatchUp::ofRelayMessage(const Json& message) {
    const auto channel = message.find("channel");
    if (channel == message.end() || !channel->is_string() || message.contains("id"))
        return DesktopCatchUp::always();
    if (const auto event = message.find("event"); event != message.end())
        return ofEvent(channel->get_ref<const std::string&>(), *event);
    if (message.contains("error") || message.contains("end")) return DesktopCatchUp::end();
    return DesktopCatchUp::always();
}

}  // namespace kavri
