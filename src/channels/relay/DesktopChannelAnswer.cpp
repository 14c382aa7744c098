/*
 * Builds channel answers through three named factories over one private constructor, so each kind
 * carries only its own payload: a result an optional value, a failure an error, and notImplemented
 * neither.
 */
#include "channels/relay/DesktopChannelAnswer.hpp"

#include <utility>

namespace kavri {

DesktopChannelAnswer::DesktopChannelAnswer(Kind kind, std::optional<Json> value,
                                           std::optional<DesktopChannelError> error)
    : kind_(kind), value_(std::move(value)), error_(std::move(error)) {}

// The defaulted absent value makes result() the success answer with nothing to return.
DesktopChannelAnswer DesktopChannelAnswer::result(std::optional<Json> value) {
    return DesktopChannelAnswer(Kind::result, std::move(value), std::nullopt);
}

DesktopChannelAnswer DesktopChannelAnswer::failure(DesktopChannelError error) {
    return DesktopChannelAnswer(Kind::failure, std::nullopt, std::move(error));
}

DesktopChannelAnswer DesktopChannelAnswer::notImplemented() {
    return DesktopChannelAnswer(Kind::notImplemented, std::nullopt, std::nullopt);
}

}  // namespace kavri
