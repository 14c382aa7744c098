#pragma once
// The refusal of our own cryptographic layer: input of the wrong shape, a seal that does not
// verify, or a failure inside the library. Callers translate it into their protocol's error.

#include "platform/errors/KavriError.hpp"

namespace kavri {

class CryptoError : public KavriError {
  public:
    enum class Case { invalidInput, authenticationFailed, libraryFailure };

    explicit CryptoError(Case kind);
    Case kind() const noexcept { return kind_; }

  private:
    Case kind_;
};

}  // namespace kavri
