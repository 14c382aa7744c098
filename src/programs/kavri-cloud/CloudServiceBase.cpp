#include "CloudServiceBase.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "CloudHttpSender.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

bool CloudServiceBase::isLoopbackHttp(std::string_view text) {
    static constexpr std::array<std::string_view, 3> hosts = {
        "http://127.0.0.1:", "http://localhost:", "http://[::1]:"};
    for (const auto host : hosts) {
        if (!text.starts_with(host)) continue;
        // A port and then nothing or a path: no user part can move the host elsewhere.
        const auto rest = text.substr(host.size());
        const auto end = std::min(rest.find('/'), rest.size());
        const auto port = rest.substr(0, end);
        return !port.empty() && port.size() <= 5 &&
               port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

CloudServiceBase CloudServiceBase::current() {
#if KAVRI_TEST_SEAMS
    if (const char* base = std::getenv("KAVRI_TEST_CLOUD_BASE")) {
        if (isLoopbackHttp(base)) return {base, true};
        KavriLog::warning("cloud", "KAVRI_TEST_CLOUD_BASE is no loopback http address: unused");
    }
#endif
    return {std::string(CloudHttpSender::serviceBase), false};
}

}  // namespace kavri
