/*
 * Gives each backend error case its name, numeric code and, for a few cases, the phone's failure
 * code. The constructor hands KavriError the type name, the domain, the case's position as the
 * code and the case name as the description. caseName reads caseNames by the case's integer value,
 * so the array must follow the enum's order. stageFailureCode is derived from
 * operationFailureCode, so the wire word and the failure code always agree.
 */
#include "backend/host/CompanionBackendError.hpp"

#include <string>

namespace kavri {

namespace {
// Entry n must be the name of enumerator n. For example, invalidOwnerOnlyState is 11 and reads
// entry 11. The array's size is caseCount, so listing more names than that fails to compile.
constexpr std::array<std::string_view, CompanionBackendError::caseCount> caseNames = {
    "pairingWindowAlreadyOpen",
    "pairingWindowClosed",
    "pairingAllocationConsumed",
    "pairingReplay",
    "transcriptMismatch",
    "mutualConfirmationMissing",
    "invalidConfirmation",
    "invalidCredential",
    "installationRestored",
    "unauthorizedClient",
    "pairingRequiresSetupAgain",
    "invalidOwnerOnlyState",
    "workerFailed",
    "cleanupFailed",
    "backendUnavailable",
    "unknownTranscriptionBackend",
    "transcriptionBackendUnavailable",
    "languageNotTranscribed",
    "speakerIdentificationUnavailable",
    "outlineGenerationUnavailable",
    "outlineModelNotInstalled",
    "openRouterUnavailable",
    "inferenceTimedOut",
    "inferenceCancelled",
};
}  // namespace

// The case's position becomes the error code, so workerFailed gives code 12 and description
// "workerFailed".
CompanionBackendError::CompanionBackendError(Case kind)
    : KavriError("CompanionBackendError", "CompanionBackendCore.CompanionBackendError",
                 static_cast<int>(kind), std::string(caseName(kind))),
      kind_(kind) {}

std::string_view CompanionBackendError::caseName(Case kind) noexcept {
    // There is no range check: kind must be one of the 24 enumerators, values 0 to 23.
    return caseNames[static_cast<std::size_t>(kind)];
}

bool CompanionBackendError::requiresPairingAgain() const noexcept {
    return kind_ == Case::unauthorizedClient || kind_ == Case::pairingRequiresSetupAgain;
}

std::optional<PrivateBetaOperationFailureCode> CompanionBackendError::operationFailureCode()
    const noexcept {
    // Only four cases map to a code. transcriptionBackendUnavailable,
    // speakerIdentificationUnavailable and outlineModelNotInstalled all share modelNotInstalled.
    switch (kind_) {
        case Case::transcriptionBackendUnavailable:
        case Case::speakerIdentificationUnavailable:
        case Case::outlineModelNotInstalled:
            return PrivateBetaOperationFailureCode::modelNotInstalled;
        case Case::languageNotTranscribed:
            return PrivateBetaOperationFailureCode::languageNotTranscribed;
        default:
            return std::nullopt;
    }
}

std::string_view CompanionBackendError::stageFailureCode() const noexcept {
    const auto code = operationFailureCode();
    // A case without a code gives an empty view. For example, pairingReplay gives "", while
    // outlineModelNotInstalled gives the word for modelNotInstalled.
    return code ? PrivateBetaOperationFailureCodes::rawValue(*code) : std::string_view();
}

}  // namespace kavri
