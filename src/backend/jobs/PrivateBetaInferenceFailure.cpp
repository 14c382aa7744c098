/*
 * Wraps one of the ten job-ending failure codes in a KavriError so the phone can be told that
 * code; instances come only from of or ofWireCode, which answer none for any code outside
 * carriedCodes, and stageFailureCode answers the code's wire word.
 */
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"

#include <algorithm>
#include <string>

namespace kavri {

PrivateBetaInferenceFailure::PrivateBetaInferenceFailure(PrivateBetaOperationFailureCode code)
    : KavriError("PrivateBetaInferenceFailure", "CompanionBackendCore.PrivateBetaInferenceFailure",
                 1,
                 "PrivateBetaInferenceFailure(code: " +
                     std::string(PrivateBetaOperationFailureCodes::rawValue(code)) + ")"),
      code_(code) {}

std::optional<PrivateBetaInferenceFailure> PrivateBetaInferenceFailure::of(
    PrivateBetaOperationFailureCode code) {
    // A linear search of the ten carried codes; a valid code outside them, such as a worker
    // failure, yields no error.
    if (std::find(carriedCodes.begin(), carriedCodes.end(), code) == carriedCodes.end())
        return std::nullopt;
    return PrivateBetaInferenceFailure(code);
}

std::optional<PrivateBetaInferenceFailure> PrivateBetaInferenceFailure::ofWireCode(
    std::string_view word) {
    const auto code = PrivateBetaOperationFailureCodes::fromRawValue(word);
    if (!code) return std::nullopt;
    // A word that names no code and a code that is not carried both end as none.
    return of(*code);
}

std::string_view PrivateBetaInferenceFailure::stageFailureCode() const noexcept {
    return PrivateBetaOperationFailureCodes::rawValue(code_);
}

}  // namespace kavri
