/*
 * Each event is turned into text and checked by admitted, then, under lock_, either sent at once
 * or kept in its topic's fact or cover slot. Topics stay in a vector in the order they first came,
 * which is the order replay and current give back. A topic left with neither fact nor cover is
 * removed. The Held helpers let uncover lift and retell under one lock, so no other change is sent
 * between the two steps.
 */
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
    // Overwrites any "state" key already in fields.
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

TransportAppEvents::Topic* TransportAppEvents::find(const std::string& name) {
    const auto found = std::ranges::find(topics_, name, &Topic::name);
    return found == topics_.end() ? nullptr : &*found;
}

TransportAppEvents::Topic& TransportAppEvents::findOrAdd(const std::string& name) {
    if (auto* found = find(name)) return *found;
    // A new topic goes to the end, which keeps the order topics first came.
    return topics_.emplace_back(Topic{name, std::nullopt, std::nullopt, std::nullopt});
}

void TransportAppEvents::tell(const Json& event) {
    const auto text = admitted(event);
    if (!text) return;
    // Held through the send, so concurrent events reach the app in the order they were made.
    MutexLock hold(lock_);
    send_(*text);
}

void TransportAppEvents::keep(const std::string& topic, const Json& event) {
    const auto text = admitted(event);
    if (!text) return;
    MutexLock hold(lock_);
    auto& kept = findOrAdd(topic);
    // Keeping the same text twice sends it once.
    if (kept.fact == *text) return;
    kept.fact = *text;
    if (!kept.cover) send_(*text);
}

void TransportAppEvents::retell(const std::string& topic, const Json& otherwise) {
    MutexLock hold(lock_);
    retellHeld(topic, otherwise);
}

void TransportAppEvents::retellHeld(const std::string& topic, const Json& otherwise) {
    if (const auto* kept = find(topic)) {
        // The cover wins over the fact; with neither, control falls through to otherwise.
        if (const auto& shown = kept->cover ? kept->cover : kept->fact) return send_(*shown);
    }
    if (const auto text = admitted(otherwise)) send_(*text);
}

void TransportAppEvents::cover(const std::string& topic, const Json& event) {
    const auto text = admitted(event);
    if (!text) return;
    MutexLock hold(lock_);
    auto& covered = findOrAdd(topic);
    // The fact is recorded only at the first cover, so covering again keeps the first baseline:
    // fact A, cover, fact B, cover again, then liftTellingChange sends B.
    if (!covered.cover) covered.factWhenCovered = covered.fact;
    covered.cover = *text;
    send_(*text);
}

void TransportAppEvents::lift(const std::string& topic) {
    MutexLock hold(lock_);
    liftHeld(topic);
}

void TransportAppEvents::liftTellingChange(const std::string& topic) {
    MutexLock hold(lock_);
    const auto* kept = find(topic);
    if (!kept || !kept->cover) return;
    // Copied before liftHeld, which may erase the topic and so leave kept dangling.
    const auto changed = kept->fact != kept->factWhenCovered ? kept->fact : std::nullopt;
    liftHeld(topic);
    if (changed) send_(*changed);
}

void TransportAppEvents::liftHeld(const std::string& topic) {
    auto* kept = find(topic);
    if (!kept) return;
    kept->cover.reset();
    kept->factWhenCovered.reset();
    // A topic that only ever held a cover is removed, so it keeps no place in the order.
    if (!kept->fact) std::erase_if(topics_, [&](const Topic& each) { return each.name == topic; });
}

void TransportAppEvents::uncover(const std::string& topic, const Json& otherwise) {
    MutexLock hold(lock_);
    liftHeld(topic);
    retellHeld(topic, otherwise);
}

void TransportAppEvents::drop(const std::string& topic) {
    MutexLock hold(lock_);
    // Removes the cover too.
    std::erase_if(topics_, [&](const Topic& each) { return each.name == topic; });
}

std::vector<std::string> TransportAppEvents::current() const {
    std::vector<std::string> texts;
    replay([&](const std::string& text) { texts.push_back(text); });
    return texts;
}

void TransportAppEvents::replay(const Send& send) const {
    MutexLock hold(lock_);
    for (const auto& topic : topics_) {
        if (const auto& shown = topic.cover ? topic.cover : topic.fact) send(*shown);
    }
}

}  // namespace kavri
