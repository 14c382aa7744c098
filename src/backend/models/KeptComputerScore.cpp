/*
 * Reads the computer score from computer-score.json in the state folder: read loads the bytes
 * through KeptStateFile and hands them to score, which accepts only a whole number from 0 to 100.
 */
#include "backend/models/KeptComputerScore.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "backend/models/KeptStateFile.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"

namespace kavri {

std::optional<std::int64_t> KeptComputerScore::read(
    const std::filesystem::path& stateDirectory) noexcept {
    try {
        const auto bytes = KeptStateFile::bytes(stateDirectory / fileName);
        // A missing file yields no bytes and so no score.
        return bytes ? score(*bytes) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> KeptComputerScore::score(std::string_view bytes) noexcept {
    try {
        const auto kept = KeptStateFile::object(bytes);
        const Json* value = kept ? member(*kept, "score") : nullptr;
        // The whole-number rule refuses booleans and checks the range before it converts.
        const auto score = value ? wholeInt64(*value) : std::nullopt;
        if (!score || *score < 0 || *score > 100) return std::nullopt;
        return score;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kavri
