#pragma once
// The one error with which every rule shared with the phone app refuses a value.

#include <optional>
#include <string>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class KavriRulesError : public KavriError {
  public:
    enum class Case { refused, invalidValue };

    // A refusal with its sentence: plain lower-case English, no final full stop.
    static KavriRulesError refused(std::string sentence);
    // A refusal without a sentence (wrong counts, values out of range).
    static KavriRulesError invalidValue();

    Case kind() const noexcept { return kind_; }
    // The sentence of a refusal; absent for invalidValue.
    const std::optional<std::string>& sentence() const noexcept { return sentence_; }

    bool operator==(const KavriRulesError& other) const {
        return kind_ == other.kind_ && sentence_ == other.sentence_;
    }

  private:
    KavriRulesError(Case kind, std::optional<std::string> sentence);
    Case kind_;
    std::optional<std::string> sentence_;
};

}  // namespace kavri
