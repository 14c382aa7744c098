#pragma once
// The texts that say how a transcript was decoded; they go into results and into the
// configuration digest of a transcript's provenance. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavri::TranscriptionDecoding {

// whisper.cpp given no earlier text.
constexpr std::string_view whisperCpp() noexcept {
    return "whisper.cpp: no earlier text as context (--max-context 0)";
}
inline constexpr std::string_view engineDefaults = "the engine's defaults";
// The context size, in tokens, given to whisper.cpp with a style sentence.
inline constexpr std::int64_t stylePromptContext = 224;

// whisper.cpp given a style sentence as its only earlier text; the sentence is quoted
// unchanged.
std::string whisperCpp(std::string_view stylePrompt);
// The description for a backend id: for a catalog package run by whisper.cpp, whisperCpp with
// its style sentence or without one; engineDefaults for anything else (unknown, routed, parakeet
// and cloud ids).
std::string of(std::string_view backendID);

}  // namespace kavri::TranscriptionDecoding
