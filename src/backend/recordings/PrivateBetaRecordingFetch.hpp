#pragma once
// Sending a kept recording back to the phone. The first operation of a fetch asks without a
// first chunk and is answered with the record bytes and the list of PCM chunks (48 kHz mono
// 16-bit, at most 960,000 bytes each); every later operation names its first chunk and is
// answered with the digests of up to 128 chunks sealed under its request key. A chunk always
// seals to the same bytes: the nonce depends on the sequence alone, so one operation must never
// seal two different PCMs under one sequence. Values are immutable; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/recordings/PrivateBetaRecordingAnswer.hpp"
#include "rules/language/IndexRange.hpp"

namespace kavri {

class PrivateBetaOperationRequest;

// The phone's fetch request.
class PrivateBetaRecordingFetch {
  public:
    static constexpr std::string_view version = "kavri.recording-fetch.v2";
    static constexpr std::int64_t chunksPerOperation = 128;
    static constexpr std::int64_t maximumChunkCount = 4'096;
    static constexpr std::int64_t maximumChunkBytes = 960'000;
    static constexpr std::size_t maximumRecordBytes = 11'000'000;
    static constexpr std::size_t maximumPlaintextBytes = 1'024;

    // Reads the opened plaintext of a fetch_recording operation: an object with exactly
    // "version" and "firstChunk" (null, or an exact integer from 0 to 4,095). Throws
    // PrivateBetaOperationError::invalidValue for any other stage, more than 1,024 bytes (before
    // parsing) or any fault; the strict reader's own error passes through unchanged.
    PrivateBetaRecordingFetch(std::span<const std::uint8_t> plaintext,
                              const PrivateBetaOperationRequest& request);
    // Absent, or 0 to 4,095; anything else throws PrivateBetaOperationError::invalidValue.
    explicit PrivateBetaRecordingFetch(std::optional<std::int64_t> firstChunk);

    const std::optional<std::int64_t>& firstChunk() const noexcept { return firstChunk_; }
    // Chunks of the recording before this operation's first: firstChunk, or 0 without one.
    std::int64_t heldBefore() const noexcept { return firstChunk_.value_or(0); }
    // Chunks up to and including a sequence (0 to 4,095): the sequence plus 1.
    static std::int64_t heldAfter(std::int64_t sequence) noexcept { return sequence + 1; }
    // The sequences this operation sends of a recording of count chunks: from firstChunk up to
    // the smaller of count and firstChunk + 128; empty without a first chunk or past the end.
    IndexRange sequences(std::int64_t count) const noexcept;

    bool operator==(const PrivateBetaRecordingFetch&) const = default;

  private:
    std::optional<std::int64_t> firstChunk_;
};

// One PCM chunk of a recording, as listed in the first answer.
struct PrivateBetaFetchedChunkInfo {
    std::int64_t sequence = 0;
    std::int64_t byteCount = 0;
    std::string sha256;  // of the PCM bytes, 64 lower-case hexadecimal digits

    PrivateBetaFetchedChunkInfo(std::int64_t sequence, std::int64_t byteCount, std::string sha256)
        : sequence(sequence), byteCount(byteCount), sha256(std::move(sha256)) {}
    // Measures and digests the PCM. Never throws but for memory.
    PrivateBetaFetchedChunkInfo(std::int64_t sequence, std::span<const std::uint8_t> pcm);

    bool operator==(const PrivateBetaFetchedChunkInfo&) const = default;
};

// One sealed chunk, as listed in a later answer.
struct PrivateBetaFetchedChunkSeal {
    std::int64_t sequence = 0;
    std::string ciphertextSHA256;  // of ciphertext and tag, 64 lower-case hexadecimal digits

    PrivateBetaFetchedChunkSeal(std::int64_t sequence, std::string ciphertextSHA256)
        : sequence(sequence), ciphertextSHA256(std::move(ciphertextSHA256)) {}

    bool operator==(const PrivateBetaFetchedChunkSeal&) const = default;
};

// What the recordings program gives for one fetch operation: the record and its chunk list (the
// first operation), or a range of sequences with a way to read each chunk's PCM (later ones).
struct PrivateBetaRecordingFetchPart {
    struct Record {
        std::vector<std::uint8_t> bytes;
        std::vector<PrivateBetaFetchedChunkInfo> chunks;
    };
    struct Chunks {
        IndexRange sequences;
        // The PCM of one sequence of the range; may throw.
        std::function<std::vector<std::uint8_t>(std::int64_t sequence)> read;
    };

    std::variant<Record, Chunks> value;
};

// The answer to a fetch operation.
class PrivateBetaRecordingFetched : public ManifestRecordingAnswer {
  public:
    static constexpr std::string_view version = "kavri.recording-fetched.v2";

    // The first answer (no firstChunk): a record of 1 to 11,000,000 bytes, 1 to 4,096 chunk
    // entries numbered from 0 with even byte counts from 2 to 960,000, and no seals. A later
    // answer (firstChunk k): no record or list, 1 to 128 seals numbered from k with 64-digit
    // lower-case digests. The manifest's stage must be fetch_recording. Throws
    // PrivateBetaOperationError::invalidValue otherwise.
    PrivateBetaRecordingFetched(const PrivateBetaAnalysisManifest& manifest,
                                std::optional<std::int64_t> firstChunk,
                                std::optional<std::vector<std::uint8_t>> record,
                                std::optional<std::vector<PrivateBetaFetchedChunkInfo>> recording,
                                std::vector<PrivateBetaFetchedChunkSeal> chunks,
                                std::chrono::system_clock::time_point createdAt);

    const std::optional<std::int64_t>& firstChunk() const noexcept { return firstChunk_; }
    const std::optional<std::vector<std::uint8_t>>& record() const noexcept { return record_; }
    const std::optional<std::vector<PrivateBetaFetchedChunkInfo>>& recording() const noexcept {
        return recording_;
    }
    const std::vector<PrivateBetaFetchedChunkSeal>& chunks() const noexcept { return chunks_; }

    std::string_view answerVersion() const override { return version; }
    // "firstChunk", "record" (base64), "recording" and "chunks"; absent values as null.
    Json answerFields() const override;

  private:
    std::optional<std::int64_t> firstChunk_;
    std::optional<std::vector<std::uint8_t>> record_;
    std::optional<std::vector<PrivateBetaFetchedChunkInfo>> recording_;
    std::vector<PrivateBetaFetchedChunkSeal> chunks_;
};

// One chunk's PCM sealed under the request key with the fetched-chunk nonce of its sequence and
// its associated data: ciphertext of the same length followed by the 16-byte tag. Deterministic.
// Throws PrivateBetaOperationError::invalidValue for a sequence outside 0 to 4,095, a request of
// another stage, or a PCM length that is odd or outside 2 to 960,000 bytes; the cipher's own
// failures as the sealing construction reports them.
std::vector<std::uint8_t> privateBetaSealFetchedChunk(std::span<const std::uint8_t> pcm,
                                                      std::int64_t sequence,
                                                      const PrivateBetaOperationRequest& request,
                                                      std::span<const std::uint8_t> requestKey);

}  // namespace kavri
