#pragma once
// Every cryptographic construction of a sealed operation: the pair wrapping key, the nonces and
// associated data of each sealed object, and AES-256-GCM in the form "ciphertext then tag".
// All functions are pure and callable from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto/SecretBytes.hpp"

namespace kavri {

class PrivateBetaEncryptedResult;
class PrivateBetaOperationRequest;
class PrivateBetaPairWrappingContext;
class PrivateBetaResultCryptographicContext;

// A 12-byte nonce: "KV", a kind letter, 0x01, then an 8-byte tail.
using PrivateBetaOperationNonce = std::array<std::uint8_t, 12>;

struct PrivateBetaOperationCrypto {
    static constexpr std::string_view pairWrappingKeyDomain =
        "kavri.private-beta-pair-wrapping-key.v1";
    static constexpr std::string_view requestKeyWrapAADDomain =
        "kavri.private-beta-request-key-wrap-aad.v1";
    static constexpr std::string_view analysisChunkAADDomain =
        "kavri.private-beta-analysis-chunk-aad.v1";
    static constexpr std::string_view fetchedChunkAADDomain =
        "kavri.private-beta-fetched-chunk-aad.v1";
    static constexpr std::string_view copyNameAADDomain = "kavri.private-beta-copy-name-aad.v1";
    static constexpr std::string_view provisionalLinesAADDomain =
        "kavri.private-beta-provisional-lines-aad.v1";
    static constexpr std::string_view recordingRecordAADDomain = "kavri.recording-record-aad.v1";
    static constexpr std::string_view resultAADDomain = "kavri.private-beta-result-aad.v1";
    static constexpr std::string_view resultSignatureDomain =
        "kavri.private-beta-result-record-signature.v1";
    static constexpr std::string_view copyNameNonceProfile = "4b564e01-random-64-v1";
    static constexpr std::string_view provisionalLinesNonceProfile = "4b565001-random-64-v1";

    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t nonceBytes = 12;
    static constexpr std::size_t tagBytes = 16;

    // The pair wrapping key: HKDF-SHA256 of the 32-byte ECDH shared secret, salted with the
    // context's transcript digest, with the context's HKDF info; 32 bytes. Throws
    // PrivateBetaOperationError::invalidValue for a secret of another length.
    static SecretBytes derivePairWrappingKey(std::span<const std::uint8_t> ecdhSharedSecret,
                                             const PrivateBetaPairWrappingContext& context);
    // The HKDF info bytes of a context.
    static std::vector<std::uint8_t> pairWrappingHKDFInfo(
        const PrivateBetaPairWrappingContext& context);

    // Associated data. Each throws PrivateBetaOperationError::invalidValue when a check fails,
    // except provisionalLinesAAD, which throws KavriRulesError::refused.
    static std::vector<std::uint8_t> requestKeyWrapAAD(const PrivateBetaOperationRequest& request);
    // sequence 0-1,439; 0 <= startSample < endSample; span at most 480,000 samples for a
    // recording-sync stage, else 160,000.
    static std::vector<std::uint8_t> analysisChunkAAD(const PrivateBetaOperationRequest& request,
                                                      std::int64_t sequence,
                                                      std::int64_t startSample,
                                                      std::int64_t endSample);
    // sequence 0-4,095 (checked first); a fetch request; byteCount even, 2 to 960,000.
    static std::vector<std::uint8_t> fetchedChunkAAD(const PrivateBetaOperationRequest& request,
                                                     std::int64_t sequence, std::int64_t byteCount);
    // A copy request; sequence 0-1,023.
    static std::vector<std::uint8_t> copyNameAAD(const PrivateBetaOperationRequest& request,
                                                 std::int64_t sequence);
    // A transcription request; completed 0-10,000.
    static std::vector<std::uint8_t> provisionalLinesAAD(const PrivateBetaOperationRequest& request,
                                                         std::int64_t completed);
    // A request whose stage carries a recording record.
    static std::vector<std::uint8_t> recordingRecordAAD(const PrivateBetaOperationRequest& request);
    static std::vector<std::uint8_t> resultAAD(
        const PrivateBetaResultCryptographicContext& context);

    // Nonces. Out-of-range sequences and random tails of another length than 8 throw
    // PrivateBetaOperationError::invalidValue; provisionalLinesNonce throws
    // KavriRulesError::refused.
    static PrivateBetaOperationNonce analysisChunkNonce(std::int64_t sequence);
    static PrivateBetaOperationNonce fetchedChunkNonce(std::int64_t sequence);
    static PrivateBetaOperationNonce copyNameNonce(std::span<const std::uint8_t> random);
    static PrivateBetaOperationNonce provisionalLinesNonce(std::span<const std::uint8_t> random);
    static PrivateBetaOperationNonce recordingRecordNonce();
    // The manifest digest (64 lower-case hexadecimal digits; anything else is invalidValue).
    static PrivateBetaOperationNonce resultNonce(std::string_view manifestSHA256);

    // The bytes a result's record signature signs: every field but the signature, the
    // ciphertext only by its length and digest, so a result read with a placeholder signature
    // gives the message its real signature is made over. Defined beside the result record.
    static std::vector<std::uint8_t> resultRecordSignatureMessage(
        const PrivateBetaEncryptedResult& result);

    static bool isCopyNameNonce(std::span<const std::uint8_t> bytes) noexcept;
    static bool isProvisionalLinesNonce(std::span<const std::uint8_t> bytes) noexcept;

    // AES-256-GCM: the ciphertext followed by the 16-byte tag. Throws
    // PrivateBetaOperationError: invalidValue for a key other than 32 bytes or a nonce other
    // than 12, cryptographicFailure when the cipher fails.
    static std::vector<std::uint8_t> sealCiphertextThenTag(std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> aad);
    // The plaintext of a sealed form; nothing is given out unless the tag verifies. Throws
    // PrivateBetaOperationError: invalidValue for a key other than 32 bytes, a nonce other than
    // 12 or fewer than 16 sealed bytes; cryptographicFailure for every failed open.
    static SecretBytes openCiphertextThenTag(std::span<const std::uint8_t> sealed,
                                             std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> aad);
    // As above, into a buffer kept for a run of openings (the chunks of one operation, one at a
    // time), so that no chunk takes fresh memory. On a failure the buffer is left wiped and empty.
    static void openCiphertextThenTag(std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, SecretBytes& plaintext);
    // As above, into memory the caller owns, exactly as long as the ciphertext (invalidValue
    // otherwise), for a plaintext handed straight to its reader; left wiped on a failure.
    static void openCiphertextThenTag(std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad,
                                      std::span<std::uint8_t> plaintext);
};

}  // namespace kavri
