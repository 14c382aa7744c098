#pragma once
// The transport's state events for the app, as the channel checks admit them. Facts that last
// (the phone's standing, the recordings standing, the backend, the waiting jobs, the link's
// activity) are kept by topic and sent when they change; events of a moment (a pairing code, a
// job's end) are sent as they come. A topic may be covered for a while by an event that stands in
// its fact's place (an open pairing window over the backend's state): the cover is sent and
// replayed instead, and the fact changes without a word until the cover is lifted. An app that
// starts listening is sent the kept facts. An event the app would refuse is never sent: it is
// logged as an error (area "link") instead. Any thread; events are sent one at a time, in the
// order of the changes that make them, so a send must not call back into this object.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class TransportAppEvents {
  public:
    // Told each event's text; must not throw.
    using Send = std::function<void(const std::string& event)>;

    explicit TransportAppEvents(Send send);

    // {"state": state}, alone or with the other keys of fields (an object).
    static Json event(std::string_view state);
    static Json event(std::string_view state, Json fields);

    // Sends an event of a moment.
    void tell(const Json& event);
    // Keeps the event as the fact of its topic and sends it unless the topic holds it already or
    // is covered.
    void keep(const std::string& topic, const Json& event);
    // Sends the topic's kept fact again, or otherwise (an event of a moment) when it holds none.
    void retell(const std::string& topic, const Json& otherwise);
    // Covers the topic with the event and sends it.
    void cover(const std::string& topic, const Json& event);
    // Lifts the topic's cover without a word; nothing when it has none.
    void lift(const std::string& topic);
    // Lifts the topic's cover and sends its fact when that changed under the cover; nothing
    // else is sent.
    void liftTellingChange(const std::string& topic);
    // Lifts the topic's cover and sends what the topic then holds, as retell does.
    void uncover(const std::string& topic, const Json& otherwise);
    // Forgets the topic's fact without a word.
    void drop(const std::string& topic);
    // The kept facts (a cover in its topic's place) in the order their topics first came, each
    // as its text.
    std::vector<std::string> current() const;
    // Sends every kept fact again through send (to an app that starts listening).
    void replay(const Send& send) const;

  private:
    struct Topic {
        std::string name;
        std::optional<std::string> fact;
        std::optional<std::string> cover;
        // The fact when the cover was put, to learn whether it changed under the cover.
        std::optional<std::string> factWhenCovered;
    };

    // The event's text, or none (logged) when the app would refuse it.
    static std::optional<std::string> admitted(const Json& event);
    Topic* find(const std::string& name) REQUIRES(lock_);
    Topic& findOrAdd(const std::string& name) REQUIRES(lock_);
    void liftHeld(const std::string& name) REQUIRES(lock_);
    void retellHeld(const std::string& name, const Json& otherwise) REQUIRES(lock_);

    const Send send_;
    // Held from a change through its send, so that the app hears the changes in their order.
    mutable Mutex lock_;
    std::vector<Topic> topics_ GUARDED_BY(lock_);
};

}  // namespace kavri
