/*
 * Validates and writes one timed language run: the constructor refuses a bad time span or
 * language, admittedLanguage applies the same language check to an optional text, and json writes
 * the three fields. isAdmitted is the one language check shared by both paths.
 */
#include "backend/models/TranscriptLanguageRun.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "rules/language/LanguageWords.hpp"

namespace kavri {

namespace {

// A text that matches holds only ASCII, one character per byte, so its byte count is its
// character count.
bool isAdmitted(std::string_view text) {
    // isLanguageWords decides the pattern and the size test caps it: 64 x's pass, 65 fail.
    return isLanguageWords(text) && text.size() <= TranscriptLanguageRun::maximumLanguageCharacters;
}

}  // namespace

TranscriptLanguageRun::TranscriptLanguageRun(std::int64_t startMilliseconds,
                                             std::int64_t endMilliseconds, std::string language)
    : startMilliseconds_(startMilliseconds),
      endMilliseconds_(endMilliseconds),
      language_(std::move(language)) {
    // Start must be non-negative and strictly before end, so (5, 5) and (-1, 5) both throw before
    // the language is looked at.
    if (startMilliseconds_ < 0 || startMilliseconds_ >= endMilliseconds_)
        throw PrivateBetaOperationError::invalidValue();
    if (!isAdmitted(language_)) throw PrivateBetaOperationError::invalidValue();
}

std::optional<std::string> TranscriptLanguageRun::admittedLanguage(
    const std::optional<std::string>& language) {
    if (!language || !isAdmitted(*language)) return std::nullopt;
    // Returns a copy of the given text itself, so an admitted text comes back unchanged.
    return language;
}

Json TranscriptLanguageRun::json() const {
    Json object = Json::object();
    object["startMilliseconds"] = startMilliseconds_;
    object["endMilliseconds"] = endMilliseconds_;
    object["language"] = language_;
    return object;
}

}  // namespace kavri
