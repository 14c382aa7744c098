#pragma once
// The kind of sherpa-onnx run that an accelerator module serves. Travels as its raw value text.

#include <array>
#include <optional>
#include <string_view>

namespace kavri {

enum class SherpaWorkload { transcription, speakers, languageIdentification };

struct SherpaWorkloads {
    static constexpr std::array<SherpaWorkload, 3> allCases = {
        SherpaWorkload::transcription, SherpaWorkload::speakers,
        SherpaWorkload::languageIdentification};

    // "transcription", "speakers" or "language-identification".
    static std::string_view rawValue(SherpaWorkload workload) noexcept;
    // The workload whose raw value equals text exactly; none otherwise.
    static std::optional<SherpaWorkload> fromRawValue(std::string_view text) noexcept;
};

}  // namespace kavri
