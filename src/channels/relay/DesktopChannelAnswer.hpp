#pragma once
// What one channel call answers: a result (an absent value means success with nothing to
// return), a failure, or that the serving side has no such channel or method.

#include <optional>

#include "channels/relay/DesktopChannelError.hpp"

namespace kavri {

class DesktopChannelAnswer {
  public:
    enum class Kind { result, failure, notImplemented };

    static DesktopChannelAnswer result(std::optional<Json> value = std::nullopt);
    static DesktopChannelAnswer failure(DesktopChannelError error);
    static DesktopChannelAnswer notImplemented();

    Kind kind() const noexcept { return kind_; }
    // The value of a result; absent for the other kinds.
    const std::optional<Json>& value() const noexcept { return value_; }
    // The error of a failure; absent for the other kinds.
    const std::optional<DesktopChannelError>& error() const noexcept { return error_; }

    bool operator==(const DesktopChannelAnswer& other) const = default;

  private:
    DesktopChannelAnswer(Kind kind, std::optional<Json> value,
                         std::optional<DesktopChannelError> error);
    Kind kind_;
    std::optional<Json> value_;
    std::optional<DesktopChannelError> error_;
};

}  // namespace kavri
