#include "programs/kavri-transport/TransportAppEvents.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "channels/desktop/DesktopChannelChecks.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

TransportAppEvents::TransportAppEvents(Send send) : send_(std::move(send)) {}

Json TransportAppEvents::event(std::string_view state) {
    return event(state, Json::object());
}

Json TransportAppEvents::event(std::string_view state, Json fields) {
    fields["state"] = std::string(state);
    return fields;
}

std::optional<std::string> TransportAppEvents::admitted(const Json& event) {
    std::string text = JsonWriter::platformStyle(event);
    if (DesktopChannelChecks::isContentFreeEvent(text)) return text;
    KavriLog::error("link", "an event of the state " + event.value("state", std::string("?")) +
                                " that the app would refuse is not sent");
    return std::nullopt;
}

void TransportAppEvents::tell(const Json& event) {
    if (const auto text = admitted(event)) send_(*text);
}

void TransportAppEvents::keep(const std::string& topic, const Json& event) {
    const auto text = admitted(event);
    if (!text) return;
    {
        MutexLock hold(lock_);
        const auto kept =
            std::ranges::find(facts_, topic, &std::pair<std::string, std::string>::first);
        if (kept == facts_.end()) {
            facts_.emplace_back(topic, *text);
        } else if (kept->second == *text) {
            return;
        } else {
            kept->second = *text;
        }
    }
    send_(*text);
}

void TransportAppEvents::retell(const std::string& topic, const Json& otherwise) {
    std::optional<std::string> kept;
    {
        MutexLock hold(lock_);
        const auto fact =
            std::ranges::find(facts_, topic, &std::pair<std::string, std::string>::first);
        if (fact != facts_.end()) kept = fact->second;
    }
    if (kept) return send_(*kept);
    tell(otherwise);
}

void TransportAppEvents::drop(const std::string& topic) {
    MutexLock hold(lock_);
    std::erase_if(facts_, [&](const auto& fact) { return fact.first == topic; });
}

std::vector<std::string> TransportAppEvents::current() const {
    MutexLock hold(lock_);
    std::vector<std::string> texts;
    for (const auto& fact : facts_) texts.push_back(fact.second);
    return texts;
}

void TransportAppEvents::replay(const Send& send) const {
    for (const auto& text : current()) send(text);
}

}  // namespace kavri
