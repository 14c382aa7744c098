#pragma once
// The pieces both local speaker engines read their programs' output with, and the workspace
// every speaker run owns. Pure functions and one scoped folder; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kavri {

class RuntimeProcessRunning;

namespace SpeakerOutputText {

// The fields of a line split at blanks (U+0020), empty fields dropped.
std::vector<std::string_view> fields(std::string_view line);
// round(seconds × 1,000), halves away from zero; none when the value is not finite or does not
// fit a signed 64-bit integer.
std::optional<std::int64_t> milliseconds(double seconds);
// A finite double spelled by the whole text; none otherwise.
std::optional<double> finiteDouble(std::string_view text);

}  // namespace SpeakerOutputText

// The workspace "speakers" of one run: made by the runner, removed (failures ignored) when the
// object ends, whatever the outcome.
class SpeakerWorkspace {
  public:
    // Throws what making the workspace throws.
    explicit SpeakerWorkspace(const RuntimeProcessRunning& runner);
    ~SpeakerWorkspace();
    SpeakerWorkspace(const SpeakerWorkspace&) = delete;
    SpeakerWorkspace& operator=(const SpeakerWorkspace&) = delete;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    // Writes the audio framed as a WAV file to "recording.wav", owner-only, and answers its
    // path. Throws the write's error.
    std::filesystem::path writeRecording(std::span<const std::uint8_t> audio) const;

  private:
    std::filesystem::path folder_;
};

}  // namespace kavri
