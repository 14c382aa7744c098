#pragma once
// The error that carries a phone failure code back from the inference program. Only the ten
// codes a job itself can end with have one; every other failure reaches the phone as a worker
// failure.

#include <array>
#include <optional>
#include <string_view>

#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/errors/StageFailureCoded.hpp"

namespace kavri {

class PrivateBetaInferenceFailure : public KavriError, public StageFailureCoded {
  public:
    static constexpr std::array<PrivateBetaOperationFailureCode, 10> carriedCodes = {
        PrivateBetaOperationFailureCode::cancelled,
        PrivateBetaOperationFailureCode::openRouterKeyMissing,
        PrivateBetaOperationFailureCode::openRouterKeyRejected,
        PrivateBetaOperationFailureCode::notEnoughMemory,
        PrivateBetaOperationFailureCode::modelNotInstalled,
        PrivateBetaOperationFailureCode::languageNotTranscribed,
        PrivateBetaOperationFailureCode::modelNoSpace,
        PrivateBetaOperationFailureCode::modelDownloadFailed,
        PrivateBetaOperationFailureCode::openRouterNoCredit,
        PrivateBetaOperationFailureCode::openRouterNoEndpoint,
    };

    // The failure of one of the ten carried codes; none for any other code.
    static std::optional<PrivateBetaInferenceFailure> of(PrivateBetaOperationFailureCode code);
    // The same by the code's wire word; none for a word that names no carried code.
    static std::optional<PrivateBetaInferenceFailure> ofWireCode(std::string_view word);

    PrivateBetaOperationFailureCode code() const noexcept { return code_; }
    // The code's wire word, so that the phone is told this code.
    std::string_view stageFailureCode() const noexcept override;

  private:
    explicit PrivateBetaInferenceFailure(PrivateBetaOperationFailureCode code);
    PrivateBetaOperationFailureCode code_;
};

}  // namespace kavri
