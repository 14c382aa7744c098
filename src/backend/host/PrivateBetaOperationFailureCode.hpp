#pragma once
// The closed vocabulary of 19 words by which a failed operation is reported to the phone.

#include <array>
#include <exception>
#include <optional>
#include <string_view>

namespace kavri {

enum class PrivateBetaOperationFailureCode {
    expired,
    cancelled,
    invalidMessage,
    unauthorized,
    conflictingDuplicate,
    unavailable,
    storageFailed,
    processingFailed,
    resultRejected,
    openRouterKeyMissing,
    openRouterKeyRejected,
    notPaired,
    notEnoughMemory,
    modelNotInstalled,
    languageNotTranscribed,
    modelNoSpace,
    modelDownloadFailed,
    openRouterNoCredit,
    openRouterNoEndpoint,
};

struct PrivateBetaOperationFailureCodes {
    static constexpr std::array<PrivateBetaOperationFailureCode, 19> allCases = {
        PrivateBetaOperationFailureCode::expired,
        PrivateBetaOperationFailureCode::cancelled,
        PrivateBetaOperationFailureCode::invalidMessage,
        PrivateBetaOperationFailureCode::unauthorized,
        PrivateBetaOperationFailureCode::conflictingDuplicate,
        PrivateBetaOperationFailureCode::unavailable,
        PrivateBetaOperationFailureCode::storageFailed,
        PrivateBetaOperationFailureCode::processingFailed,
        PrivateBetaOperationFailureCode::resultRejected,
        PrivateBetaOperationFailureCode::openRouterKeyMissing,
        PrivateBetaOperationFailureCode::openRouterKeyRejected,
        PrivateBetaOperationFailureCode::notPaired,
        PrivateBetaOperationFailureCode::notEnoughMemory,
        PrivateBetaOperationFailureCode::modelNotInstalled,
        PrivateBetaOperationFailureCode::languageNotTranscribed,
        PrivateBetaOperationFailureCode::modelNoSpace,
        PrivateBetaOperationFailureCode::modelDownloadFailed,
        PrivateBetaOperationFailureCode::openRouterNoCredit,
        PrivateBetaOperationFailureCode::openRouterNoEndpoint,
    };

    // The code's wire word ("not_enough_memory").
    static std::string_view rawValue(PrivateBetaOperationFailureCode code) noexcept;
    // The code whose wire word equals text exactly (case-sensitive, no trimming); none otherwise.
    static std::optional<PrivateBetaOperationFailureCode> fromRawValue(
        std::string_view text) noexcept;

    // The code to report to the phone for any error: an error carrying its own word
    // (StageFailureCoded, CompanionBackendError among them) gives that word's code or none;
    // anything else gives none (the caller then reports a worker failure).
    static std::optional<PrivateBetaOperationFailureCode> of(const std::exception& error) noexcept;
};

}  // namespace kavri
