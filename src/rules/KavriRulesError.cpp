/*
 * Turns each case into a KavriError. The error's code is the case's position in Case, so refused
 * is 0 and invalidValue is 1, and its description adds the sentence when there is one.
 */
#include "rules/KavriRulesError.hpp"

#include <utility>

namespace kavri {

namespace {
std::string describe(const std::optional<std::string>& sentence) {
    // For the sentence "x" the description is "The rules refused a value: x.", which is why
    // sentences carry no final full stop.
    return sentence ? "The rules refused a value: " + *sentence + "."
                    : "The rules refused a value.";
}
}  // namespace

KavriRulesError::KavriRulesError(Case kind, std::optional<std::string> sentence)
    : KavriError("KavriRulesError", "KavriOpenRouterRules.KavriRulesError", static_cast<int>(kind),
                 describe(sentence)),
      kind_(kind),
      sentence_(std::move(sentence)) {}

KavriRulesError KavriRulesError::refused(std::string sentence) {
    return KavriRulesError(Case::refused, std::move(sentence));
}

KavriRulesError KavriRulesError::invalidValue() {
    return KavriRulesError(Case::invalidValue, std::nullopt);
}

}  // namespace kavri
