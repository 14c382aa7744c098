#include "platform/text/LoopbackHttp.hpp"

#include <algorithm>
#include <array>

namespace kavri {

bool isLoopbackHttp(std::string_view address) noexcept {
    static constexpr std::array<std::string_view, 3> hosts = {
        "http://127.0.0.1:", "http://localhost:", "http://[::1]:"};
    for (const auto host : hosts) {
        if (!address.starts_with(host)) continue;
        // A port and then nothing or a path: no user part can move the host elsewhere.
        const auto rest = address.substr(host.size());
        const auto end = std::min(rest.find('/'), rest.size());
        const auto port = rest.substr(0, end);
        return !port.empty() && port.size() <= 5 &&
               port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

}  // namespace kavri
