#pragma once
// The failure of a relayed job that the service described only in words: the message of a
// "worker_failed" answer. Its description is the reason; two are equal when their reasons are.

#include <string>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class DesktopWorkerFailure : public KavriError {
  public:
    explicit DesktopWorkerFailure(std::string reason);

    const std::string& reason() const noexcept { return reason_; }
    bool operator==(const DesktopWorkerFailure& other) const noexcept {
        return reason_ == other.reason_;
    }

  private:
    std::string reason_;
};

}  // namespace kavri
