#pragma once
// The one error of every operation-wire step: framing, the envelope, strict JSON reading and
// every payload record. It carries no reason or position; callers tell only the three cases.

#include "platform/errors/KavriError.hpp"

namespace kavri {

class PrivateBetaOperationWireError : public KavriError {
  public:
    enum class Case { invalidFrame, invalidMessage, expired };

    explicit PrivateBetaOperationWireError(Case kind);
    static PrivateBetaOperationWireError invalidFrame() {
        return PrivateBetaOperationWireError(Case::invalidFrame);
    }
    static PrivateBetaOperationWireError invalidMessage() {
        return PrivateBetaOperationWireError(Case::invalidMessage);
    }
    static PrivateBetaOperationWireError expired() {
        return PrivateBetaOperationWireError(Case::expired);
    }

    Case kind() const noexcept { return kind_; }
    bool operator==(const PrivateBetaOperationWireError& other) const noexcept {
        return kind_ == other.kind_;
    }

  private:
    Case kind_;
};

}  // namespace kavri
