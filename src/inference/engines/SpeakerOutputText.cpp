/*
 * Helpers for reading the speaker programs' output: split a line into blank-separated fields, turn
 * seconds into rounded milliseconds with a range check, and read a finite decimal. A per-run
 * workspace folder holds the recording as a WAV file and is removed with its contents when the
 * object ends.
 */
#include "inference/engines/SpeakerOutputText.hpp"

#include <cmath>
#include <string>
#include <system_error>

#include "backend/host/FileSecurity.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "platform/text/DecimalText.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri {

namespace SpeakerOutputText {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t position = 0;
    while (position < line.size()) {
        const std::size_t blank = line.find(' ', position);
        const std::size_t end = blank == std::string_view::npos ? line.size() : blank;
        // Consecutive blanks give end == position, so no empty field is kept: "a  b " yields "a"
        // and "b".
        if (end > position) found.push_back(line.substr(position, end - position));
        position = end + 1;
    }
    return found;
}

std::optional<std::int64_t> milliseconds(double seconds) {
    const double rounded = std::round(seconds * 1000.0);
    // 2^63: every double below it and at or above −2^63 converts exactly.
    constexpr double limit = 9223372036854775808.0;
    // The check runs on the rounded value, so 12.3456 s becomes 12346 ms. NaN, infinities and
    // anything outside the int64 range give none before the cast could go out of range.
    if (!std::isfinite(rounded) || rounded >= limit || rounded < -limit) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

std::optional<double> finiteDouble(std::string_view text) {
    const auto value = decimal::readDouble(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

}  // namespace SpeakerOutputText

SpeakerWorkspace::SpeakerWorkspace(const RuntimeProcessRunning& runner)
    : folder_(runner.makeWorkspace("speakers")) {}

SpeakerWorkspace::~SpeakerWorkspace() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path SpeakerWorkspace::writeRecording(std::span<const std::uint8_t> audio) const {
    const auto wav = pcm16Wav(audio);
    const auto path = folder_ / "recording.wav";
    FileSecurity::write(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                        path, FileSecurity::WriteOption::atomic);
    return path;
}

}  // namespace kavri
