#pragma once
// For tests of the real engine programs: scripts/install-engines builds them once into a cache
// outside the tree and scripts/test names the folders in the environment. Test-only; any thread.

#include <filesystem>
#include <optional>

namespace kavri::testing {

// Why a test of the real whisper-cli skips when builtWhisperCli() answers nothing.
inline constexpr const char* whisperCliMissing =
    "KAVRI_WHISPER_CLI_DIR is not set: scripts/install-engines builds whisper-cli and "
    "scripts/test names its folder";

// The built whisper-cli program, or nothing when the environment names no engine cache.
std::optional<std::filesystem::path> builtWhisperCli();

}  // namespace kavri::testing
