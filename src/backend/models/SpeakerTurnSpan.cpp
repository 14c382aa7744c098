/*
 * Validates a speaker turn when it is constructed and writes it as a JSON object; numbered builds
 * its turns through this constructor, so the same checks apply.
 */
#include "backend/models/SpeakerTurnSpan.hpp"

#include <nlohmann/json.hpp>

#include "backend/models/PrivateBetaOperationError.hpp"

namespace kavri {

SpeakerTurnSpan::SpeakerTurnSpan(std::int64_t startMilliseconds, std::int64_t endMilliseconds,
                                 std::int64_t speaker,
                                 std::optional<std::int64_t> confidenceThousandths)
    : startMilliseconds_(startMilliseconds),
      endMilliseconds_(endMilliseconds),
      speaker_(speaker),
      confidenceThousandths_(confidenceThousandths) {
    // Zero-length and reversed turns are rejected alike; a turn from 1000 to 1000 ms throws.
    if (startMilliseconds_ < 0 || startMilliseconds_ >= endMilliseconds_)
        throw PrivateBetaOperationError::invalidValue();
    if (speaker_ < 0 || speaker_ > maximumSpeaker) throw PrivateBetaOperationError::invalidValue();
    // An absent confidence skips the check; a present one must lie within ±1000, so -1000 passes
    // and 1001 throws.
    if (confidenceThousandths_ && (*confidenceThousandths_ < -maximumConfidence ||
                                   *confidenceThousandths_ > maximumConfidence)) {
        throw PrivateBetaOperationError::invalidValue();
    }
}

Json SpeakerTurnSpan::json() const {
    Json object = Json::object();
    object["startMilliseconds"] = startMilliseconds_;
    object["endMilliseconds"] = endMilliseconds_;
    object["speaker"] = speaker_;
    // Leaving the key out keeps an absent confidence distinct from a confidence of zero.
    if (confidenceThousandths_) object["confidenceThousandths"] = *confidenceThousandths_;
    return object;
}

}  // namespace kavri
