/*
 * Keeps a channel failure's code, message and details, and hands the code to the KavriError base
 * as its description, together with a fixed type name, qualified name and code 1.
 */
#include "channels/relay/DesktopChannelError.hpp"

#include <utility>

namespace kavri {

DesktopChannelError::DesktopChannelError(std::string code, std::optional<std::string> message,
                                         std::optional<Json> details)
    : KavriError("DesktopChannelError", "CompanionDesktopChannels.DesktopChannelError", 1, code),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

// Only the three own fields are compared; the base's state plays no part.
bool DesktopChannelError::operator==(const DesktopChannelError& other) const {
    return code_ == other.code_ && message_ == other.message_ && details_ == other.details_;
}

}  // namespace kavri
