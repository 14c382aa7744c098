#pragma once
// What produced a transcript or written notes: the backend, the engine's revision, the model's
// identity and the digest of its file as the engine states them. The marker type keeps the
// provenance of a transcript and that of notes apart. Immutable values; any thread.

#include <concepts>
#include <string>
#include <string_view>

#include "backend/models/TranscriptionDecoding.hpp"
#include "rules/notes/OutlinePrompt.hpp"

namespace kavri {

namespace EngineOutput {
struct Transcript {};
struct Outline {};
}  // namespace EngineOutput

template <typename Output>
struct EngineProvenance {
    std::string backendID;  // "local:parakeet", or "openrouter:" and a model slug
    std::string engineRevision;
    std::string modelIdentity;
    std::string modelSHA256;  // 64 lower-case hexadecimal digits, as the engine states it

    bool operator==(const EngineProvenance&) const = default;

    // How the transcript was decoded: TranscriptionDecoding::of the backend id.
    std::string decoding() const requires std::same_as<Output, EngineOutput::Transcript> {
        return TranscriptionDecoding::of(backendID);
    }
    // The SHA-256, as 64 lower-case hexadecimal digits, of the UTF-8 text joining with "|":
    // "kavri.desktop-transcription.configuration.v2", the four fields, decoding(), the locale
    // unchanged and "16000". Fields holding "|" are not escaped.
    std::string configurationSHA256(
        std::string_view locale) const requires std::same_as<Output, EngineOutput::Transcript>;

    // The prompt version and sampling description every written note carries.
    std::string_view promptVersion() const requires std::same_as<Output, EngineOutput::Outline> {
        return OutlinePrompt::version;
    }
    std::string_view sampling() const requires std::same_as<Output, EngineOutput::Outline> {
        return OutlineSampling::fromPrompts;
    }
};

using TranscriptProvenance = EngineProvenance<EngineOutput::Transcript>;
using OutlineProvenance = EngineProvenance<EngineOutput::Outline>;

// The configuration digest of a transcript's provenance (see configurationSHA256).
std::string transcriptConfigurationSHA256(const TranscriptProvenance& provenance,
                                          std::string_view locale);

template <typename Output>
std::string EngineProvenance<Output>::configurationSHA256(
    std::string_view locale) const requires std::same_as<Output, EngineOutput::Transcript> {
    return transcriptConfigurationSHA256(*this, locale);
}

}  // namespace kavri
