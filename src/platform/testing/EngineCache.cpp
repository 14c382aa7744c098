/*
 * Locates the built whisper-cli inside the folder named by KAVRI_WHISPER_CLI_DIR.
 */
#include "platform/testing/EngineCache.hpp"

#include <cstdlib>

namespace kavri::testing {

std::optional<std::filesystem::path> builtWhisperCli() {
    const char* folder = std::getenv("KAVRI_WHISPER_CLI_DIR");
    // An unset variable answers none.
    if (folder == nullptr) return std::nullopt;
    return std::filesystem::path(folder) / "whisper-cli";
}

}  // namespace kavri::testing
