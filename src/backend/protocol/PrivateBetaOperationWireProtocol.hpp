#pragma once
// The operation wire's fixed values that its payload records read. Pure values; any thread.

#include <cstdint>
#include <string_view>

#include "backend/models/EngineProgress.hpp"

namespace kavri {

struct PrivateBetaOperationWireProtocol {
    // The most progress units a job reports: bounds the total of an engine's progress and the
    // completed count bound into the associated data of provisional lines.
    static constexpr std::int64_t maximumProgressUnits = 10'000;
    // The domain word of the phone's signed import acknowledgement.
    static constexpr std::string_view importAcknowledgementDomain =
        "kavri.private-beta-result-import-ack.v1";
};

static_assert(PrivateBetaOperationWireProtocol::maximumProgressUnits ==
              EngineProgress::maximumTotal);

}  // namespace kavri
