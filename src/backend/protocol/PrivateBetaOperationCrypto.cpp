#include "backend/protocol/PrivateBetaOperationCrypto.hpp"

#include <algorithm>

#include "backend/protocol/LowerHexBytes.hpp"
#include "backend/protocol/PrivateBetaOperationError.hpp"
#include "platform/crypto/Aes256Gcm.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {

namespace {

[[noreturn]] void refuse() { throw PrivateBetaOperationError::invalidValue(); }

PrivateBetaOperationNonce nonceWithTail(std::uint8_t kind, std::span<const std::uint8_t> tail) {
    PrivateBetaOperationNonce nonce{0x4b, 0x56, kind, 0x01};
    std::copy(tail.begin(), tail.end(), nonce.begin() + 4);
    return nonce;
}

PrivateBetaOperationNonce sequenceNonce(std::uint8_t kind, std::int64_t sequence) {
    std::array<std::uint8_t, 8> tail{};
    const auto value = static_cast<std::uint64_t>(sequence);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return nonceWithTail(kind, tail);
}

bool opensWith(std::span<const std::uint8_t> bytes, std::uint8_t kind) {
    return bytes.size() == PrivateBetaOperationCrypto::nonceBytes && bytes[0] == 0x4b && bytes[1] == 0x56 &&
           bytes[2] == kind && bytes[3] == 0x01;
}

constexpr std::uint8_t analysisChunkKind = 'C';
constexpr std::uint8_t fetchedChunkKind = 'F';
constexpr std::uint8_t copyNameKind = 'N';
constexpr std::uint8_t provisionalLinesKind = 'P';
constexpr std::uint8_t recordingRecordKind = 'M';
constexpr std::uint8_t resultKind = 'R';

constexpr std::int64_t maximumAnalysisSequence = 1'439;
constexpr std::int64_t maximumFetchedSequence = 4'095;

void requireKeyAndNonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    if (key.size() != PrivateBetaOperationCrypto::keyBytes || nonce.size() != PrivateBetaOperationCrypto::nonceBytes) {
        refuse();
    }
}

}  // namespace

PrivateBetaOperationNonce PrivateBetaOperationCrypto::analysisChunkNonce(std::int64_t sequence) {
    // Callers pass only sequences the manifest admitted; anything else must never become a nonce.
    if (sequence < 0 || sequence > maximumAnalysisSequence) refuse();
    return sequenceNonce(analysisChunkKind, sequence);
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::fetchedChunkNonce(std::int64_t sequence) {
    if (sequence < 0 || sequence > maximumFetchedSequence) refuse();
    return sequenceNonce(fetchedChunkKind, sequence);
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::copyNameNonce(std::span<const std::uint8_t> random) {
    if (random.size() != 8) refuse();
    return nonceWithTail(copyNameKind, random);
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::provisionalLinesNonce(std::span<const std::uint8_t> random) {
    if (random.size() != 8) throw KavriRulesError::refused("a provisional lines nonce takes eight random bytes");
    return nonceWithTail(provisionalLinesKind, random);
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::recordingRecordNonce() {
    return nonceWithTail(recordingRecordKind, std::array<std::uint8_t, 8>{});
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::resultNonce(std::string_view manifestSHA256) {
    const auto digest = manifestSHA256.size() == 64 ? bytesFromLowerHex(manifestSHA256) : std::nullopt;
    if (!digest) refuse();
    return nonceWithTail(resultKind, std::span(*digest).first(8));
}

bool PrivateBetaOperationCrypto::isCopyNameNonce(std::span<const std::uint8_t> bytes) noexcept {
    return opensWith(bytes, copyNameKind);
}

bool PrivateBetaOperationCrypto::isProvisionalLinesNonce(std::span<const std::uint8_t> bytes) noexcept {
    return opensWith(bytes, provisionalLinesKind);
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::sealCiphertextThenTag(std::span<const std::uint8_t> plaintext,
                                                                          std::span<const std::uint8_t> key,
                                                                          std::span<const std::uint8_t> nonce,
                                                                          std::span<const std::uint8_t> aad) {
    requireKeyAndNonce(key, nonce);
    try {
        return Aes256Gcm::seal(plaintext, key, nonce, aad);
    } catch (const CryptoError&) {
        throw PrivateBetaOperationError::cryptographicFailure();
    }
}

SecretBytes PrivateBetaOperationCrypto::openCiphertextThenTag(std::span<const std::uint8_t> sealed,
                                                              std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> nonce,
                                                              std::span<const std::uint8_t> aad) {
    requireKeyAndNonce(key, nonce);
    if (sealed.size() < tagBytes) refuse();
    try {
        return Aes256Gcm::open(sealed, key, nonce, aad);
    } catch (const CryptoError&) {
        throw PrivateBetaOperationError::cryptographicFailure();
    }
}

}  // namespace kavri
