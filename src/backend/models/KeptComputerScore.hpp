#pragma once
// The kept computer score in the state folder: written by the score keeper, read by model
// routing for its "score" alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavri {

struct KeptComputerScore {
    static constexpr std::string_view fileName = "computer-score.json";

    // The score kept in fileName in the state folder: "score" of the file's top-level object when
    // it is a whole number from 0 to 100 (72.0 reads as 72); none for a missing, unreadable or
    // malformed file, a missing "score", a boolean, a fraction or a number out of range. Nothing
    // else in the file is looked at. Never throws. Any thread.
    static std::optional<std::int64_t> read(const std::filesystem::path& stateDirectory) noexcept;

    // The same reading of a file's bytes.
    static std::optional<std::int64_t> score(std::string_view bytes) noexcept;
};

}  // namespace kavri
