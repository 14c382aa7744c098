#pragma once
// One output format of the person's list, as the phone app and the computer both hold it: a
// standard format (a dotted identifier, no name) or one of the person's own (32 lower-case hex
// digits, a name and a "default" prompt). A value record: a refused format is never built.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"

namespace kavri {

class OutputFormatRecord {
  public:
    static constexpr std::size_t maximumPromptModels = 32;
    static constexpr std::size_t maximumNameScalars = 80;
    static constexpr std::size_t maximumPromptKeyScalars = 200;
    static constexpr std::size_t maximumPromptScalars = 4000;

    // Prompt texts by key.
    using Prompts = std::map<std::string, std::string>;

    // Checks identifier, name, prompts and time in that order and throws the first
    // KavriRulesError::refused. Any thread.
    OutputFormatRecord(std::string id, std::optional<std::string> name, Prompts prompts,
                       std::string changedAtUtc);
    // Reads a decoded JSON object of exactly "id", "name", "prompts" and "changedAtUtc", then
    // checks as above. Throws KavriRulesError::refused.
    explicit OutputFormatRecord(const Json& json);

    // The JSON object of the four keys ("name" null when absent).
    Json json() const;
    // The prompt entries in UTF-16 order of their keys, each "key U+001F value", joined with
    // U+001E; equal exactly when the prompts are equal.
    std::string promptsKey() const;

    const std::string& id() const noexcept { return id_; }
    const std::optional<std::string>& name() const noexcept { return name_; }
    const Prompts& prompts() const noexcept { return prompts_; }
    const std::string& changedAtUtc() const noexcept { return changedAtUtc_; }

    bool operator==(const OutputFormatRecord&) const = default;

  private:
    static OutputFormatRecord read(const Json& json);

    std::string id_;
    std::optional<std::string> name_;
    Prompts prompts_;
    std::string changedAtUtc_;
};

}  // namespace kavri
