#pragma once
// The operation protocol's own error: a value that does not meet the protocol, or a failed
// cryptographic step. It carries no message text; two errors are equal when their cases are.

#include "platform/errors/KavriError.hpp"

namespace kavri {

class PrivateBetaOperationError : public KavriError {
  public:
    enum class Case { invalidValue, cryptographicFailure };

    explicit PrivateBetaOperationError(Case kind);
    static PrivateBetaOperationError invalidValue() {
        return PrivateBetaOperationError(Case::invalidValue);
    }
    static PrivateBetaOperationError cryptographicFailure() {
        return PrivateBetaOperationError(Case::cryptographicFailure);
    }

    Case kind() const noexcept { return kind_; }
    bool operator==(const PrivateBetaOperationError& other) const { return kind_ == other.kind_; }

  private:
    Case kind_;
};

}  // namespace kavri
