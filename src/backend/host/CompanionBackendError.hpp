#pragma once
// The backend module's shared error: pairing refusals, owner-only state violations, worker and
// clean-up failures, and the cases where a backend, engine or model is not available. It carries
// no text beyond its case name; two errors are equal when their cases are. A few cases name the
// phone's failure word for themselves (StageFailureCoded).

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/errors/StageFailureCoded.hpp"

namespace kavri {

class CompanionBackendError : public KavriError, public StageFailureCoded {
  public:
    // The position of a case is its error code.
    enum class Case {
        pairingWindowAlreadyOpen,
        pairingWindowClosed,
        pairingAllocationConsumed,
        pairingReplay,
        transcriptMismatch,
        mutualConfirmationMissing,
        invalidConfirmation,
        invalidCredential,
        installationRestored,
        unauthorizedClient,
        pairingRequiresSetupAgain,
        invalidOwnerOnlyState,
        workerFailed,
        cleanupFailed,
        backendUnavailable,
        unknownTranscriptionBackend,
        transcriptionBackendUnavailable,
        languageNotTranscribed,
        speakerIdentificationUnavailable,
        outlineGenerationUnavailable,
        outlineModelNotInstalled,
        openRouterUnavailable,
        inferenceTimedOut,
        inferenceCancelled,
    };
    static constexpr std::size_t caseCount = 24;

    explicit CompanionBackendError(Case kind);

    static CompanionBackendError pairingWindowAlreadyOpen() {
        return CompanionBackendError(Case::pairingWindowAlreadyOpen);
    }
    static CompanionBackendError pairingWindowClosed() {
        return CompanionBackendError(Case::pairingWindowClosed);
    }
    static CompanionBackendError pairingAllocationConsumed() {
        return CompanionBackendError(Case::pairingAllocationConsumed);
    }
    static CompanionBackendError pairingReplay() {
        return CompanionBackendError(Case::pairingReplay);
    }
    static CompanionBackendError transcriptMismatch() {
        return CompanionBackendError(Case::transcriptMismatch);
    }
    static CompanionBackendError mutualConfirmationMissing() {
        return CompanionBackendError(Case::mutualConfirmationMissing);
    }
    static CompanionBackendError invalidConfirmation() {
        return CompanionBackendError(Case::invalidConfirmation);
    }
    static CompanionBackendError invalidCredential() {
        return CompanionBackendError(Case::invalidCredential);
    }
    static CompanionBackendError installationRestored() {
        return CompanionBackendError(Case::installationRestored);
    }
    static CompanionBackendError unauthorizedClient() {
        return CompanionBackendError(Case::unauthorizedClient);
    }
    static CompanionBackendError pairingRequiresSetupAgain() {
        return CompanionBackendError(Case::pairingRequiresSetupAgain);
    }
    static CompanionBackendError invalidOwnerOnlyState() {
        return CompanionBackendError(Case::invalidOwnerOnlyState);
    }
    static CompanionBackendError workerFailed() {
        return CompanionBackendError(Case::workerFailed);
    }
    static CompanionBackendError cleanupFailed() {
        return CompanionBackendError(Case::cleanupFailed);
    }
    static CompanionBackendError backendUnavailable() {
        return CompanionBackendError(Case::backendUnavailable);
    }
    static CompanionBackendError unknownTranscriptionBackend() {
        return CompanionBackendError(Case::unknownTranscriptionBackend);
    }
    static CompanionBackendError transcriptionBackendUnavailable() {
        return CompanionBackendError(Case::transcriptionBackendUnavailable);
    }
    static CompanionBackendError languageNotTranscribed() {
        return CompanionBackendError(Case::languageNotTranscribed);
    }
    static CompanionBackendError speakerIdentificationUnavailable() {
        return CompanionBackendError(Case::speakerIdentificationUnavailable);
    }
    static CompanionBackendError outlineGenerationUnavailable() {
        return CompanionBackendError(Case::outlineGenerationUnavailable);
    }
    static CompanionBackendError outlineModelNotInstalled() {
        return CompanionBackendError(Case::outlineModelNotInstalled);
    }
    static CompanionBackendError openRouterUnavailable() {
        return CompanionBackendError(Case::openRouterUnavailable);
    }
    static CompanionBackendError inferenceTimedOut() {
        return CompanionBackendError(Case::inferenceTimedOut);
    }
    static CompanionBackendError inferenceCancelled() {
        return CompanionBackendError(Case::inferenceCancelled);
    }

    Case kind() const noexcept { return kind_; }
    // The case name ("invalidOwnerOnlyState").
    static std::string_view caseName(Case kind) noexcept;

    // True exactly for unauthorizedClient and pairingRequiresSetupAgain: the phone must pair again.
    bool requiresPairingAgain() const noexcept;
    // The failure code a phone operation reports for this case, or none.
    std::optional<PrivateBetaOperationFailureCode> operationFailureCode() const noexcept;
    // The wire word of operationFailureCode, or "" (no word) when the case has none.
    std::string_view stageFailureCode() const noexcept override;

    bool operator==(const CompanionBackendError& other) const noexcept {
        return kind_ == other.kind_;
    }

  private:
    Case kind_;
};

}  // namespace kavri

template <>
struct std::hash<kavri::CompanionBackendError> {
    std::size_t operator()(const kavri::CompanionBackendError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
