#pragma once
// The recordings program's calls. The reply is called once, on any thread, with the result's
// JSON bytes and a refusal word, either of them absent. No operation throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri {

class DesktopRecordingsService {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using Reply =
        std::function<void(std::optional<Bytes> result, std::optional<std::string> refusal)>;

    virtual ~DesktopRecordingsService() = default;
    // method: the method's name; arguments: the arguments as JSON bytes.
    virtual void call(const std::string& method, const Bytes& arguments, Reply reply) = 0;
};

}  // namespace kavri
