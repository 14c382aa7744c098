#pragma once
// The result plaintexts the operation processor seals for the transcription, speaker and notes
// stages: what the phone reads once it has opened "result.sealed". Each is one JSON object
// written compact with sorted keys and "/" escaped, at most 4 MiB. Pure functions; any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/models/SpeakerIdentificationResult.hpp"
#include "backend/models/TranscriptionEngineResult.hpp"

namespace kavri {

class PrivateBetaAnalysisManifest;

// The notes the notes hook wrote, with what produced them; built without checks.
struct PrivateBetaWrittenOutline {
    static constexpr std::string_view resultVersion = "kavri.private-beta-outline-result.v5";

    std::string transcriptRevisionID;
    std::string backendID;
    std::string engineRevision;
    std::string modelSHA256;
    std::string format;        // the run's format identifier
    std::string promptSHA256;  // the run's prompt digest
    std::optional<std::string> speakerRevisionID;
    std::optional<std::string> speakersSHA256;
    std::string promptVersion;
    std::string sampling;
    std::string outline;  // the notes as the bytes of a JSON object

    bool operator==(const PrivateBetaWrittenOutline&) const = default;
};

struct PrivateBetaStagePlaintexts {
    static constexpr std::string_view transcriptionVersion =
        "kavri.private-beta-transcription-result.v1";
    static constexpr std::string_view speakerVersion = "kavri.private-beta-speaker-result.v1";
    static constexpr std::size_t maximumBytes = 4'194'304;
};

// Each builds its stage's object from the manifest (its request, digest, frame count and
// plaintext digest), the stage's result and the creation time (cut to whole milliseconds).
// Throws PrivateBetaOperationError::invalidValue for a plaintext beyond maximumBytes; a
// JsonWriteError passes on.

// Eighteen keys; "segments" and "languageRuns" are lists, empty ones included.
std::string resultPlaintext(const PrivateBetaAnalysisManifest& manifest,
                            const TranscriptionEngineResult& transcript,
                            std::chrono::system_clock::time_point createdAt);

// Fourteen keys; a turn has "confidenceThousandths" only when it has a confidence.
std::string speakerResultPlaintext(const PrivateBetaAnalysisManifest& manifest,
                                   const SpeakerIdentificationResult& speakers,
                                   std::chrono::system_clock::time_point createdAt);

// Seventeen keys; the speaker revision and digest are null when absent, and the notes are
// embedded as an object. Notes that are not JSON throw JsonDecodingError; any JSON value but an
// object throws PrivateBetaOperationError::invalidValue.
std::string outlineResultPlaintext(const PrivateBetaAnalysisManifest& manifest,
                                   const PrivateBetaWrittenOutline& written,
                                   std::chrono::system_clock::time_point createdAt);

}  // namespace kavri
