#pragma once
// The relay messages that the client and the host exchange (table in DesktopRelayClient.hpp):
// building each one, and reading answers and error objects back. Keys are written in the
// order listed; values go through the relay value encoding. Never throw but for lack of memory;
// any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "channels/relay/DesktopChannelAnswer.hpp"

namespace kavri {

struct DesktopRelayMessages {
    static Json call(std::int64_t id, const std::string& channel, const std::string& method,
                     const std::optional<Json>& arguments);
    // The same, the arguments taken apart (DesktopRelayValues::encode of an rvalue).
    static Json call(std::int64_t id, const std::string& channel, const std::string& method,
                     std::optional<Json>&& arguments);
    static Json listen(const std::string& channel, const std::optional<Json>& arguments);
    static Json cancel(const std::string& channel);
    // {"id", then "result", "error" or "notImplemented": true}.
    static Json answer(std::int64_t id, const DesktopChannelAnswer& answer);
    static Json event(const std::string& channel, const std::optional<Json>& value);
    static Json errorEvent(const std::string& channel, const DesktopChannelError& error);
    static Json end(const std::string& channel);

    // The error object: "code", then "message" and "details" when the error has them.
    static Json errorObject(const DesktopChannelError& error);

    // The answer an answer message gives: notImplemented when "notImplemented" is true, else a
    // failure when "error" is an object, else the decoded "result" (absent when missing).
    static DesktopChannelAnswer answer(const Json& message);
    // The error an error object gives: "code" when text, else "relay_invalid"; "message" when
    // text; decoded "details".
    static DesktopChannelError error(const Json& object);
};

}  // namespace kavri
