#pragma once
// A stretch of a recording spoken in one language, as an engine named the language.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Json.hpp"

namespace kavri {

class TranscriptLanguageRun {
  public:
    // The most characters of a language text.
    static constexpr std::size_t maximumLanguageCharacters = 64;

    // Throws PrivateBetaOperationError::invalidValue unless 0 ≤ start < end and the language
    // passes admittedLanguage.
    TranscriptLanguageRun(std::int64_t startMilliseconds, std::int64_t endMilliseconds,
                          std::string language);

    // The text unchanged when it has at most 64 characters and is, as a whole, words of ASCII
    // letters joined by single blanks or hyphens ("^[A-Za-z]+(?:[ -][A-Za-z]+)*$"); none
    // otherwise, and none for none.
    static std::optional<std::string> admittedLanguage(const std::optional<std::string>& language);

    std::int64_t startMilliseconds() const { return startMilliseconds_; }
    std::int64_t endMilliseconds() const { return endMilliseconds_; }
    const std::string& language() const { return language_; }

    // {"startMilliseconds", "endMilliseconds", "language"}.
    Json json() const;

    bool operator==(const TranscriptLanguageRun&) const = default;

  private:
    std::int64_t startMilliseconds_;
    std::int64_t endMilliseconds_;
    std::string language_;
};

}  // namespace kavri
