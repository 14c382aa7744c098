#pragma once
// The transport's state events for the app, as the channel checks admit them. Facts that last
// (the phone's standing, the recordings standing, the backend, the waiting jobs, the link's
// activity) are kept by topic and sent when they change; events of a moment (a pairing code, a
// job's end) are sent as they come. An app that starts listening is sent the kept facts. An
// event the app would refuse is never sent: it is logged as an error (area "link") instead.
// Any thread; the lock is never held while an event is sent.

#include <functional>
#include <optional>
#include <string>
#include <utility>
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
    // Keeps the event as the fact of its topic and sends it unless the topic holds it already.
    void keep(const std::string& topic, const Json& event);
    // Sends the topic's kept fact again, or otherwise (an event of a moment) when it holds none.
    void retell(const std::string& topic, const Json& otherwise);
    // Forgets the topic's fact without a word.
    void drop(const std::string& topic);
    // The kept facts in the order their topics first came, each as its text.
    std::vector<std::string> current() const;
    // Sends every kept fact again through send (to an app that starts listening).
    void replay(const Send& send) const;

  private:
    // The event's text, or none (logged) when the app would refuse it.
    static std::optional<std::string> admitted(const Json& event);

    const Send send_;
    mutable Mutex lock_;
    std::vector<std::pair<std::string, std::string>> facts_ GUARDED_BY(lock_);
};

}  // namespace kavri
