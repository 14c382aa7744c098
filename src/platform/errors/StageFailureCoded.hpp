#pragma once
// An error that names the phone's failure word for itself, such as an engine's memory refusal
// ("not_enough_memory") or a cloud call's missing key ("openrouter_key_missing"). Error types
// derive from it beside their KavriError base.

#include <string_view>

namespace kavri {

class StageFailureCoded {
  public:
    virtual ~StageFailureCoded() = default;
    // The phone's failure word for this error; a word outside the protocol's 19 maps to none.
    virtual std::string_view stageFailureCode() const noexcept = 0;

  protected:
    StageFailureCoded() = default;
    StageFailureCoded(const StageFailureCoded&) = default;
    StageFailureCoded& operator=(const StageFailureCoded&) = default;
};

}  // namespace kavri
