#include "backend/protocol/PrivateBetaOperationProtocol.hpp"

#include <algorithm>

#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"

namespace kavri {

namespace {

// Any duration up to an hour, zero and negative ones included, counts as one hour.
double flooredDurationSeconds(std::int64_t durationMilliseconds) {
    return static_cast<double>(std::max<std::int64_t>(durationMilliseconds, 3'600'000)) / 1000.0;
}

}  // namespace

const std::set<std::string, std::less<>>& PrivateBetaOperationProtocol::requestedLocales() {
    return CompanionPrivateBetaWireProtocol::requestedLocales();
}

double PrivateBetaOperationProtocol::requestLifetime(std::int64_t durationMilliseconds) noexcept {
    return flooredDurationSeconds(durationMilliseconds) + 18'000.0;
}

double PrivateBetaOperationProtocol::jobDeadline(std::int64_t durationMilliseconds) noexcept {
    return flooredDurationSeconds(durationMilliseconds) + 300.0;
}

double PrivateBetaOperationProtocol::keyUseLimit(std::int64_t durationMilliseconds,
                                                 UtcMilliseconds expiresAt,
                                                 UtcMilliseconds now) noexcept {
    // Subtracting as doubles cannot overflow, whatever the two times are.
    const double timeLeft = (static_cast<double>(expiresAt.time_since_epoch().count()) -
                             static_cast<double>(now.time_since_epoch().count())) /
                            1000.0;
    return std::max(std::min(timeLeft, jobDeadline(durationMilliseconds)), 0.0);
}

}  // namespace kavri
