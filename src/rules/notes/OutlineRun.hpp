#pragma once
// One notes run: everything needed to write notes for one recording in one output format, bound
// together by the digest of its prompt set. The phone app checks runs with the same rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

class OutlineRun {
  public:
    static constexpr std::size_t maximumNameScalars = 80;
    static constexpr std::size_t maximumPromptScalars = 4000;
    static constexpr std::size_t maximumModelScalars = 200;
    static constexpr std::size_t maximumSystemScalars = 6000;
    static constexpr std::size_t maximumBlockScalars = 2000;
    static constexpr std::size_t maximumHeadings = 12;
    static constexpr std::int64_t maximumAnswerTokens = 16384;
    static constexpr std::size_t maximumSettingsCharacters = 4000;

    // Checks all ten fields in the rules' order and throws the first KavriRulesError::refused.
    // Without promptSHA256 the digest is computed and stored; with it, it must equal the
    // computed digest exactly (lower-case). Any thread.
    OutlineRun(std::string formatID, std::string name, std::string prompt, std::string model,
               std::string system, std::string transcriptBlock,
               std::vector<std::string> requiredHeadings, std::int64_t maxTokens,
               std::string settings, std::optional<std::string> promptSHA256 = std::nullopt);

    // Reads a decoded JSON object of exactly the ten keys, then checks as above. Throws
    // KavriRulesError::refused.
    explicit OutlineRun(const Json& json);

    // The JSON object of the ten keys ("formatId", ..., "promptSha256").
    Json json() const;

    const std::string& formatID() const noexcept { return formatID_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& prompt() const noexcept { return prompt_; }
    const std::string& model() const noexcept { return model_; }
    const std::string& system() const noexcept { return system_; }
    const std::string& transcriptBlock() const noexcept { return transcriptBlock_; }
    // Headings the answer must hold; "||" separates alternatives within one entry.
    const std::vector<std::string>& requiredHeadings() const noexcept { return requiredHeadings_; }
    std::int64_t maxTokens() const noexcept { return maxTokens_; }
    // The settings JSON text; it always reads as NotesSettings.
    const std::string& settings() const noexcept { return settings_; }
    const std::string& promptSHA256() const noexcept { return promptSHA256_; }

    bool operator==(const OutlineRun&) const = default;

    // The key set of the JSON form, in table order.
    static const std::vector<std::string>& keys();

    // A person's own format (32 lower-case hex digits) or a dotted standard name such as "a1.b2".
    static bool isFormatID(std::string_view text);
    // Not blank, at most `maximum` scalars, no control character (tab and line feed allowed
    // with lineBreaks; carriage return never). Ill-formed UTF-8 fails.
    static bool isText(std::string_view text, std::size_t maximum, bool lineBreaks);
    // The value of a JSON number that is whole and within 64 bits; none for booleans, fractions,
    // values out of range and every non-number.
    static std::optional<std::int64_t> wholeNumber(const Json& value);
    // The UTF-8 of the seven texts joined with U+001E, headings joined with U+001F.
    static std::string promptSetBytes(std::string_view prompt, std::string_view model,
                                      std::string_view system, std::string_view transcriptBlock,
                                      const std::vector<std::string>& requiredHeadings,
                                      std::int64_t maxTokens, std::string_view settings);
    // SHA-256 of bytes as 64 lower-case hexadecimal digits.
    static std::string sha256(std::string_view bytes);

  private:
    static OutlineRun read(const Json& json);

    std::string formatID_;
    std::string name_;
    std::string prompt_;
    std::string model_;
    std::string system_;
    std::string transcriptBlock_;
    std::vector<std::string> requiredHeadings_;
    std::int64_t maxTokens_;
    std::string settings_;
    std::string promptSHA256_;
};

}  // namespace kavri
