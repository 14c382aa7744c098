/*
 * Maps failure codes to their wire words and back, and reads the word carried by an error. Both
 * directions rest on the order of the word table.
 */
#include "backend/host/PrivateBetaOperationFailureCode.hpp"

#include "platform/errors/StageFailureCoded.hpp"
#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {
// The words follow the enum's declaration order, so expired at 0 and cancelled at 1 match the
// enum's values.
constexpr std::array<std::string_view, 19> rawValues = {
    "expired",
    "cancelled",
    "invalid_message",
    "unauthorized",
    "conflicting_duplicate",
    "unavailable",
    "storage_failed",
    "processing_failed",
    "result_rejected",
    "openrouter_key_missing",
    "openrouter_key_rejected",
    "not_paired",
    "not_enough_memory",
    "model_not_installed",
    "language_not_transcribed",
    "model_no_space",
    "model_download_failed",
    "openrouter_no_credit",
    "openrouter_no_endpoint",
};
}  // namespace

std::string_view PrivateBetaOperationFailureCodes::rawValue(
    PrivateBetaOperationFailureCode code) noexcept {
    // The enum's integer value indexes the table directly.
    return rawValues[static_cast<std::size_t>(code)];
}

std::optional<PrivateBetaOperationFailureCode> PrivateBetaOperationFailureCodes::fromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(allCases, rawValues, text);
}

std::optional<PrivateBetaOperationFailureCode> PrivateBetaOperationFailureCodes::of(
    const std::exception& error) noexcept {
    // Only errors derived from StageFailureCoded are asked for a word. An unknown word gives none.
    const auto* coded = dynamic_cast<const StageFailureCoded*>(&error);
    return coded ? fromRawValue(coded->stageFailureCode()) : std::nullopt;
}

}  // namespace kavri
