/*
 * Implements the operation's cryptographic constructions. Each nonce is a fixed four-byte head
 * with a kind letter, followed by an 8-byte tail. Associated data is written with the canonical
 * writer: a domain string, then usually the request's canonical fields, then fields particular to
 * the object. The file also derives the pair wrapping key with HKDF, and wraps AES-256-GCM so that
 * sizes are checked first and cipher errors become cryptographicFailure. Each AAD builder
 * validates its inputs before writing anything, and sequence-based and digest-based nonces refuse
 * values that cannot occur.
 */
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"

#include <algorithm>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "platform/crypto/Aes256Gcm.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/text/LowerHex.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {

namespace {

// This is the shared invalidValue throw for size and range refusals. Cipher failures throw
// cryptographicFailure instead.
[[noreturn]] void refuse() {
    throw PrivateBetaOperationError::invalidValue();
}

// The caller must pass exactly eight tail bytes, which fill bytes 4 to 11 after the fixed head.
// Every caller here either checks for eight bytes or builds them.
PrivateBetaOperationNonce nonceWithTail(std::uint8_t kind, std::span<const std::uint8_t> tail) {
    PrivateBetaOperationNonce nonce{0x4b, 0x56, kind, 0x01};
    std::copy(tail.begin(), tail.end(), nonce.begin() + 4);
    return nonce;
}

// The sequence is written big-endian into the tail. For example, sequence 258 gives the tail 00 00
// 00 00 00 00 01 02: at i = 6 the shift of 8 gives 1, and at i = 7 the shift of 0 gives 2.
PrivateBetaOperationNonce sequenceNonce(std::uint8_t kind, std::int64_t sequence) {
    std::array<std::uint8_t, 8> tail{};
    const auto value = static_cast<std::uint64_t>(sequence);
    for (std::size_t i = 0; i < tail.size(); ++i)
        tail[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return nonceWithTail(kind, tail);
}

// Only the length and the four-byte head are judged; any tail passes.
bool opensWith(std::span<const std::uint8_t> bytes, std::uint8_t kind) {
    return bytes.size() == PrivateBetaOperationCrypto::nonceBytes && bytes[0] == 0x4b &&
           bytes[1] == 0x56 && bytes[2] == kind && bytes[3] == 0x01;
}

// Each sealed object has its own kind letter, so nonces of two different kinds never coincide,
// whatever their tails.
constexpr std::uint8_t analysisChunkKind = 'C';
constexpr std::uint8_t fetchedChunkKind = 'F';
constexpr std::uint8_t copyNameKind = 'N';
constexpr std::uint8_t provisionalLinesKind = 'P';
constexpr std::uint8_t recordingRecordKind = 'M';
constexpr std::uint8_t resultKind = 'R';

// The analysis limit allows 1,440 sequences (0 to 1,439). The fetched limit matches
// PrivateBetaFetchedChunk::maximumSequence.
constexpr std::int64_t maximumAnalysisSequence = 1'439;
constexpr std::int64_t maximumFetchedSequence = 4'095;

// A canonical writer opened with the profile and a construction's domain.
PrivateBetaCanonicalWriter openedWith(std::string_view domain) {
    PrivateBetaCanonicalWriter writer;
    writer.addString(domain);
    return writer;
}

// The domain always comes first, then the request's canonical fields, and the caller appends its
// own fields after them.
PrivateBetaCanonicalWriter withRequest(std::string_view domain,
                                       const PrivateBetaOperationRequest& request) {
    PrivateBetaCanonicalWriter writer = openedWith(domain);
    request.appendCanonical(writer);
    return writer;
}

// Only sealing uses this check. The opening functions check sizes inline, because they must also
// judge the sealed length.
void requireKeyAndNonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    if (key.size() != PrivateBetaOperationCrypto::keyBytes ||
        nonce.size() != PrivateBetaOperationCrypto::nonceBytes) {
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

PrivateBetaOperationNonce PrivateBetaOperationCrypto::copyNameNonce(
    std::span<const std::uint8_t> random) {
    if (random.size() != 8) refuse();
    return nonceWithTail(copyNameKind, random);
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::provisionalLinesNonce(
    std::span<const std::uint8_t> random) {
    if (random.size() != 8)
        throw KavriRulesError::refused("a provisional lines nonce takes eight random bytes");
    return nonceWithTail(provisionalLinesKind, random);
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::recordingRecordNonce() {
    // The tail is always eight zero bytes, so every recording record nonce is the same 12 bytes.
    return nonceWithTail(recordingRecordKind, std::array<std::uint8_t, 8>{});
}

PrivateBetaOperationNonce PrivateBetaOperationCrypto::resultNonce(std::string_view manifestSHA256) {
    // The length test requires exactly 64 digits; anything the hex conversion refuses also ends in
    // invalidValue. The tail is the first 8 of the digest's 32 bytes, which ties the nonce to the
    // manifest: a digest beginning 0a1b2c3d4e5f6071 gives the tail 0a 1b 2c 3d 4e 5f 60 71.
    const auto digest =
        manifestSHA256.size() == 64 ? bytesFromLowerHex(manifestSHA256) : std::nullopt;
    if (!digest) refuse();
    return nonceWithTail(resultKind, std::span(*digest).first(8));
}

bool PrivateBetaOperationCrypto::isCopyNameNonce(std::span<const std::uint8_t> bytes) noexcept {
    return opensWith(bytes, copyNameKind);
}

bool PrivateBetaOperationCrypto::isProvisionalLinesNonce(
    std::span<const std::uint8_t> bytes) noexcept {
    return opensWith(bytes, provisionalLinesKind);
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::sealCiphertextThenTag(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad) {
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
    // Opens into a new buffer through the reusable-buffer overload.
    SecretBytes plaintext;
    openCiphertextThenTag(sealed, key, nonce, aad, plaintext);
    return plaintext;
}

void PrivateBetaOperationCrypto::openCiphertextThenTag(std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> aad,
                                                       SecretBytes& plaintext) {
    // The buffer is emptied before refusing, so a buffer reused across chunks holds no earlier
    // chunk's plaintext after a refusal.
    if (key.size() != keyBytes || nonce.size() != nonceBytes || sealed.size() < tagBytes) {
        plaintext.resize(0);
        refuse();
    }
    try {
        Aes256Gcm::open(sealed, key, nonce, aad, plaintext);
    } catch (const CryptoError&) {
        throw PrivateBetaOperationError::cryptographicFailure();
    }
}

void PrivateBetaOperationCrypto::openCiphertextThenTag(std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> aad,
                                                       std::span<std::uint8_t> plaintext) {
    // The sealed length is checked first, which keeps the unsigned subtraction from wrapping. The
    // output must then be exactly the sealed length minus the tag: for example, 960,016 sealed
    // bytes need 960,000 bytes of output.
    if (key.size() != keyBytes || nonce.size() != nonceBytes || sealed.size() < tagBytes ||
        plaintext.size() != sealed.size() - tagBytes) {
        refuse();
    }
    try {
        Aes256Gcm::openInto(sealed, key, nonce, aad, plaintext);
    } catch (const CryptoError&) {
        throw PrivateBetaOperationError::cryptographicFailure();
    }
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::pairWrappingHKDFInfo(
    const PrivateBetaPairWrappingContext& context) {
    // The info is the domain, the key-wrap profile, the session id and the transcript digest, then
    // each device key id followed by its role label, mobile first. Changing this order changes the
    // derived key.
    PrivateBetaCanonicalWriter writer = openedWith(pairWrappingKeyDomain);
    writer.addString(PrivateBetaOperationProtocol::keyWrapProfile);
    writer.addString(context.sessionID());
    writer.addString(context.transcriptSHA256());
    writer.addString(context.mobileDeviceKeyID());
    writer.addString("mobile");
    writer.addString(context.desktopDeviceKeyID());
    writer.addString("desktop_companion");
    return writer.data();
}

SecretBytes PrivateBetaOperationCrypto::derivePairWrappingKey(
    std::span<const std::uint8_t> ecdhSharedSecret, const PrivateBetaPairWrappingContext& context) {
    if (ecdhSharedSecret.size() != keyBytes) refuse();
    // The salt is the transcript digest decoded from hex, and it must give exactly 32 bytes.
    const auto salt = bytesFromLowerHex(context.transcriptSHA256());
    if (!salt || salt->size() != 32) refuse();
    try {
        return Hkdf::sha256(ecdhSharedSecret, *salt, pairWrappingHKDFInfo(context), keyBytes);
    } catch (const CryptoError&) {
        throw PrivateBetaOperationError::cryptographicFailure();
    }
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::requestKeyWrapAAD(
    const PrivateBetaOperationRequest& request) {
    return withRequest(requestKeyWrapAADDomain, request).data();
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::analysisChunkAAD(
    const PrivateBetaOperationRequest& request, std::int64_t sequence, std::int64_t startSample,
    std::int64_t endSample) {
    using Protocol = PrivateBetaOperationProtocol;
    const PrivateBetaOperationStage stage = request.stage();
    // The span limit depends on the stage. A recording-sync stage uses the chunk maximum; any
    // other stage uses the rate times the piece length. For example, samples 0 to 160,001 span
    // 160,001 and are refused outside recording sync.
    const std::int64_t maximumSpan = PrivateBetaOperationStages::isRecordingSync(stage)
                                         ? Protocol::maximumChunkSamples
                                         : Protocol::sampleRateHz * Protocol::maximumPieceSeconds;
    if (sequence < 0 || sequence > maximumAnalysisSequence || startSample < 0 ||
        endSample <= startSample || endSample - startSample > maximumSpan) {
        refuse();
    }
    PrivateBetaCanonicalWriter writer = withRequest(analysisChunkAADDomain, request);
    writer.addString(Protocol::PCMEncodingProfile);
    // The rate written comes from the stage. fetchedChunkAAD instead always writes the recording
    // rate.
    writer.addUInt64(static_cast<std::uint64_t>(PrivateBetaOperationStages::sampleRateHz(stage)));
    writer.addUInt64(static_cast<std::uint64_t>(Protocol::channelCount));
    writer.addUInt64(static_cast<std::uint64_t>(sequence));
    writer.addUInt64(static_cast<std::uint64_t>(startSample));
    writer.addUInt64(static_cast<std::uint64_t>(endSample));
    return writer.data();
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::fetchedChunkAAD(
    const PrivateBetaOperationRequest& request, std::int64_t sequence, std::int64_t byteCount) {
    using Protocol = PrivateBetaOperationProtocol;
    // The nonce's own check comes first, so an impossible sequence is reported before the rest.
    fetchedChunkNonce(sequence);
    // Only a fetch request qualifies. byteCount must be even, at least 2, and at most two bytes
    // per sample of the largest chunk, so 960,000 is accepted while 3 and 960,002 are refused.
    // Adding the 16-byte tag gives the 960,016-byte ciphertext limit of a fetched chunk.
    if (request.stage() != PrivateBetaOperationStage::fetchRecording || byteCount < 2 ||
        byteCount > 2 * Protocol::maximumChunkSamples || byteCount % 2 != 0) {
        refuse();
    }
    PrivateBetaCanonicalWriter writer = withRequest(fetchedChunkAADDomain, request);
    writer.addString(Protocol::PCMEncodingProfile);
    writer.addUInt64(static_cast<std::uint64_t>(Protocol::recordingSampleRateHz));
    writer.addUInt64(static_cast<std::uint64_t>(Protocol::channelCount));
    writer.addUInt64(static_cast<std::uint64_t>(sequence));
    writer.addUInt64(static_cast<std::uint64_t>(byteCount));
    return writer.data();
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::copyNameAAD(
    const PrivateBetaOperationRequest& request, std::int64_t sequence) {
    // Only a copy request qualifies, with sequence 0 to 1,023.
    if (request.stage() != PrivateBetaOperationStage::copyRecording || sequence < 0 ||
        sequence > 1'023)
        refuse();
    PrivateBetaCanonicalWriter writer = withRequest(copyNameAADDomain, request);
    writer.addUInt64(static_cast<std::uint64_t>(sequence));
    return writer.data();
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::provisionalLinesAAD(
    const PrivateBetaOperationRequest& request, std::int64_t completed) {
    // Unlike the other builders, this one refuses with KavriRulesError, not invalidValue.
    if (request.stage() != PrivateBetaOperationStage::transcribe || completed < 0 ||
        completed > PrivateBetaOperationWireProtocol::maximumProgressUnits) {
        throw KavriRulesError::refused(
            "only a transcription gives lines, within the progress units");
    }
    PrivateBetaCanonicalWriter writer = withRequest(provisionalLinesAADDomain, request);
    writer.addUInt64(static_cast<std::uint64_t>(completed));
    return writer.data();
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::recordingRecordAAD(
    const PrivateBetaOperationRequest& request) {
    // Only stages that carry a recording record get this AAD; the request's fields are its only
    // content.
    if (!PrivateBetaOperationStages::carriesRecordingRecord(request.stage())) refuse();
    return withRequest(recordingRecordAADDomain, request).data();
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::resultAAD(
    const PrivateBetaResultCryptographicContext& context) {
    const PrivateBetaOperationRequest& request = context.request();
    // This AAD is built field by field rather than through withRequest. It has the version, a
    // "result" label, the ids and digests, the device key ids as recipient then sender followed by
    // their role labels, the TLS key digests, ALPN and profile. It also includes the result nonce
    // itself and both times in canonical UTC text.
    PrivateBetaCanonicalWriter writer = openedWith(resultAADDomain);
    writer.addString(PrivateBetaOperationProtocol::operationVersion);
    writer.addString("result");
    writer.addString(request.requestID());
    writer.addString(context.manifestSHA256());
    writer.addString(request.pairingTranscriptSHA256());
    writer.addString(request.recipientDeviceKeyID());
    writer.addString(request.senderDeviceKeyID());
    writer.addString("desktop_companion");
    writer.addString("mobile");
    writer.addString(request.clientTLSKeySHA256());
    writer.addString(request.serverTLSKeySHA256());
    writer.addString(PrivateBetaOperationProtocol::operationalALPN);
    writer.addString(PrivateBetaOperationProtocol::applicationAEADProfile);
    // A malformed manifest digest makes resultNonce throw invalidValue here, after the writer has
    // been filled only partly, so no AAD is returned.
    writer.addBytes(resultNonce(context.manifestSHA256()));
    writer.addString(PrivateBetaOperationUTC::string(context.createdAt()));
    writer.addString(PrivateBetaOperationUTC::string(context.expiresAt()));
    return writer.data();
}

}  // namespace kavri
