#pragma once
// Where a serving side sends event-channel traffic. The relay host implements it; holders may
// keep an implementer weakly. Every operation may be called from any thread and never throws.

#include <optional>
#include <string>

#include "channels/relay/DesktopChannelError.hpp"

namespace kavri {

class DesktopChannelEventSink {
  public:
    virtual ~DesktopChannelEventSink() = default;
    // Sends one event (an optional value) on channel.
    virtual void emit(const std::optional<Json>& value, const std::string& channel) = 0;
    // Sends one error event on channel.
    virtual void fail(const DesktopChannelError& error, const std::string& channel) = 0;
    // Ends channel's event stream.
    virtual void end(const std::string& channel) = 0;
};

}  // namespace kavri
