#pragma once
// The contract of a spoken-language identifier, held by std::shared_ptr.
//
// availability and identity may be called from any thread at any time; identify blocks its
// calling thread until it returns or throws.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/TranscriptionEngineAvailability.hpp"

namespace kavri {

class SpokenLanguageIdentifier {
  public:
    virtual ~SpokenLanguageIdentifier() = default;
    SpokenLanguageIdentifier(const SpokenLanguageIdentifier&) = delete;
    SpokenLanguageIdentifier& operator=(const SpokenLanguageIdentifier&) = delete;

    virtual TranscriptionEngineAvailability availability() const = 0;
    // Identifies the identifier's model; the local identifier gives the SHA-256 digest of its
    // model's identity file.
    virtual std::string identity() const = 0;
    // The language spoken in 16 kHz mono 16-bit little-endian PCM, among the declared candidate
    // languages; none when no language could be identified. cancellation is never null.
    virtual std::optional<std::string> identify(
        std::span<const std::uint8_t> analysisAudio, const std::vector<std::string>& declared,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) = 0;

  protected:
    SpokenLanguageIdentifier() = default;
};

}  // namespace kavri
