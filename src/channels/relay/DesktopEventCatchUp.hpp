#pragma once
// What each event of the desktop channels is to a reader that fell behind and catches up
// (DesktopOutgoingQueue): the latest of each backend state topic (the states a new listen is
// replayed), the latest progress and state of each job and install, and every end of a job, an
// install or a pairing are what it needs; an event of another kind is a moment it can do without.
// Events of other channels (the browser's addresses) and stream errors and ends count as ends,
// as nothing stands in for them; everything that is not an event (calls, answers,
// listens) is always kept. Values are read in the relay value encoding. Never throw but for lack
// of memory; any thread.

#include <string_view>

#include "channels/relay/DesktopOutgoingQueue.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

struct DesktopEventCatchUp {
    // An event of channel carrying value.
    static DesktopCatchUp ofEvent(std::string_view channel, const Json& value);
    // A relay message (DesktopRelayClient.hpp): {"channel","event"} by ofEvent, {"channel",
    // "error"} and {"channel","end"} as ends, any other message always.
    static DesktopCatchUp ofRelayMessage(const Json& message);
};

}  // namespace kavri
