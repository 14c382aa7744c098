#pragma once
// The person's choice of model package per spoken language, kept in "model-choices.json" in the
// state folder: {"routes": language code → catalog package id, "schema": schema}, sorted keys.
// Read forgivingly (anything unusable reads as no choices); written by choose alone.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

struct KeptModelChoices {
    static constexpr std::string_view fileName = "model-choices.json";
    static constexpr std::string_view schema = "kavri.model-choices.v1";
    // The refusal of choose for a malformed pair.
    static constexpr std::string_view refusal =
        "a model choice names a language code and a catalog package";

    // Language code → package id.
    using Choices = std::map<std::string, std::string, std::less<>>;

    // Whether a language code (two or three lower-case ASCII letters, nothing more) and a
    // package id of the model catalog may form a choice. Any thread.
    static bool admitted(std::string_view language, std::string_view backendID);

    // The admitted pairs of the kept file; empty for a missing, unreadable or malformed file
    // (another schema, a "routes" that is not an object of texts only). Never throws but for lack
    // of memory. Any thread.
    static Choices read(const std::filesystem::path& stateDirectory);
    // The same reading of a file's bytes.
    static Choices decoded(std::string_view bytes);

    // Sets the language's choice to backendID, or removes it when backendID is absent, and
    // replaces the file atomically with the kept admitted pairs and that change; pairs no longer
    // admitted drop out. Throws KavriRulesError refused (refusal) for a malformed language code or
    // a pair that is not admitted, leaving the file untouched; throws the writer's error
    // (SystemError, JsonWriteError), the old file staying as it was. Takes no lock: two programs
    // choosing at once can lose one change, so callers make one choice at a time.
    static void choose(const std::optional<std::string>& backendID, std::string_view language,
                       const std::filesystem::path& stateDirectory);
};

}  // namespace kavri
