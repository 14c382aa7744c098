#pragma once
// The cloud program's OpenRouter key operations. Every reply is called once, on any thread; an
// absent value means no usable answer. No operation throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kavri {

class DesktopCloudService {
  public:
    using FlagReply = std::function<void(std::optional<bool>)>;
    // The key's state code, as the cloud program numbers it.
    using StateReply = std::function<void(std::optional<std::int64_t>)>;

    virtual ~DesktopCloudService() = default;
    virtual void storeKey(const std::string& key, FlagReply reply) = 0;
    virtual void removeKey(FlagReply reply) = 0;
    virtual void keyState(StateReply reply) = 0;
};

}  // namespace kavri
