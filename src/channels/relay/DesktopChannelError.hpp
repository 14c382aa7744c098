#pragma once
// A failure on a desktop channel: a stable snake_case code ("relay_invalid"), an optional
// sentence for people and optional details (any value the relay value encoding carries).
// Thrown as an error it reports the type's domain, code 1 and its code word as description.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/errors/KavriError.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class DesktopChannelError : public KavriError {
  public:
    explicit DesktopChannelError(std::string code,
                                 std::optional<std::string> message = std::nullopt,
                                 std::optional<Json> details = std::nullopt);

    const std::string& code() const noexcept { return code_; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    const std::optional<Json>& details() const noexcept { return details_; }

    bool operator==(const DesktopChannelError& other) const;

  private:
    std::string code_;
    std::optional<std::string> message_;
    std::optional<Json> details_;
};

}  // namespace kavri
