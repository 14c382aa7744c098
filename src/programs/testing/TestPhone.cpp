/*
 * The phone side of the pairing and operational link, for tests. TestPhone pairs over TLS and
 * remembers the paired computer, seals operations bound to that pairing, and opens the computer's
 * results, provisional lines and fetched chunks after checking what each is bound to.
 * TestPhoneLink wraps one TLS session: it writes encoded wire messages and rebuilds received
 * frames into messages. TestPhoneOperation makes chunks and the recording record from its sealing
 * and manifest. Every method that goes through paired() needs a successful pair() first, and each
 * failed check throws TestPhoneRefusal.
 */
#include "programs/testing/TestPhone.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/TcpSockets.hpp"

namespace kavri::testing {

namespace {

using Message = PrivateBetaOperationWireMessage;

// Every check the phone makes ends here; the message is "the phone refuses: " followed by the
// check's text.
void phoneRequires(bool holds, const std::string& check) {
    if (!holds) throw TestPhoneRefusal("the phone refuses: " + check);
}

// Fresh random bytes written as lowercase hex, so 16 bytes give 32 characters.
std::string phoneRandomHex(std::size_t bytes) {
    const auto random = secureRandomBytes(bytes);
    return lowerHex(random.data(), random.size());
}

// The current time in PrivateBetaOperationUTC's canonical form; each time the phone writes or
// decodes against comes from here.
std::chrono::system_clock::time_point phoneNow() {
    return PrivateBetaOperationUTC::canonical(std::chrono::system_clock::now());
}

}  // namespace

// Seals the one sequence under the manifest's request and stores it with the manifest, so the same
// sequence can be sent again on request.
PrivateBetaAnalysisChunk TestPhoneOperation::chunk(std::int64_t sequence) const {
    return storeChunk(manifest, sequence, sealing.sealedChunk(manifest.request(), sequence));
}

PrivateBetaEncryptedRecordingRecord TestPhoneOperation::recordingRecord() const {
    return storeRecordingRecord(manifest, sealing.sealedRecord());
}

TestPhoneLink::TestPhoneLink(std::unique_ptr<TLSSession> session) : session_(std::move(session)) {}

// Writes the whole encoded message on the session; no framing is added beyond what encode gives.
void TestPhoneLink::send(const Message& message) {
    session_->writeAll(PrivateBetaOperationWireCodec::encode(message));
}

void TestPhoneLink::sendManifest(const TestPhoneOperation& operation) {
    send(Message(Message::Case::mobileManifest, operation.manifest));
}

void TestPhoneLink::sendChunks(const TestPhoneOperation& operation,
                               const std::vector<std::int64_t>& sequences) {
    for (const auto sequence : sequences) {
        send(Message(Message::Case::mobileChunk, operation.chunk(sequence)));
    }
}

void TestPhoneLink::sendRecordingRecord(const TestPhoneOperation& operation) {
    send(Message(Message::Case::mobileRecordingRecord, operation.recordingRecord()));
}

// Both times passed are the same canonical now; the expiry is the manifest request's.
void TestPhoneLink::requestResult(const TestPhoneOperation& operation) {
    const auto now = phoneNow();
    send(Message(
        Message::Case::mobileResultRequest,
        PrivateBetaOperationResultRequest(
            operation.requestID(), operation.manifest.manifestSHA256(), now,
            std::chrono::system_clock::time_point(operation.manifest.request().expiresAt()), now)));
}

void TestPhoneLink::sendAcknowledgement(
    const PrivateBetaOperationImportAcknowledgement& acknowledgement) {
    send(Message(Message::Case::mobileImportAcknowledgement, acknowledgement));
}

// Reads until one whole message is buffered: an envelope frame, or an envelope and its body frame
// when the envelope carries a body. Frames beyond it stay in frames_ for the next call.
Message TestPhoneLink::receive(const TestPhoneOperation& operation) {
    // Two frames always suffice; one is enough only when it carries no body, and none means
    // reading.
    while (frames_.size() < 2) {
        // A frame that carries a body needs the next one too.
        if (frames_.size() == 1 && !PrivateBetaOperationWireCodec::carriesBody(frames_.front()))
            break;
        // A silent computer fails the test instead of hanging it.
        session_->setReadDeadline(std::chrono::steady_clock::now() + patience);
        // Each read has its own deadline, patience from now, so a slow but steady computer is not
        // cut off.
        std::size_t count = 0;
        try {
            count = session_->readSome(buffer_);
        } catch (const SystemError& error) {
            // Only a timeout becomes the plain failure; any other socket error propagates as it
            // is.
            if (error.errorNumber() != ETIMEDOUT) throw;
            session_->close();
            throw std::runtime_error("the computer said nothing on the link");
        }
        // A read of zero bytes is the computer's end of the stream.
        if (count == 0) throw std::runtime_error("the computer ended the link");
        // One read may complete zero, one or several frames; an incomplete frame stays in the
        // accumulator until later bytes finish it.
        for (const auto frame : accumulator_.append(std::span(buffer_).first(count))) {
            frames_.emplace_back(frame.begin(), frame.end());
        }
    }
    auto envelope = std::move(frames_.front());
    frames_.erase(frames_.begin());
    std::optional<std::vector<std::uint8_t>> body;
    // The body frame is known to be buffered: the loop above ends with one frame only when it
    // carries no body.
    if (PrivateBetaOperationWireCodec::carriesBody(envelope)) {
        body = PrivateBetaOperationFrameCodec::decodeBody(frames_.front());
        frames_.erase(frames_.begin());
    }
    // Decoded against the operation's manifest and the current time, so records in the message are
    // read for that operation.
    return PrivateBetaOperationWireCodec::decode(envelope, phoneNow(), &operation.manifest,
                                                 std::move(body));
}

// Returns the first message that is not progress; progress reports are kept in order when progress
// is given and dropped otherwise.
Message TestPhoneLink::receiveBeyondProgress(const TestPhoneOperation& operation,
                                             std::vector<PrivateBetaOperationProgress>* progress) {
    for (;;) {
        Message message = receive(operation);
        if (message.kind() != Message::Case::desktopProgress) return message;
        if (progress != nullptr)
            progress->push_back(message.record<PrivateBetaOperationProgress>());
    }
}

// Progress is passed over inside receiveBeyondProgress; fetched chunks are collected in arrival
// order until any other message comes.
Message TestPhoneLink::receiveBeyondChunks(const TestPhoneOperation& operation,
                                           std::vector<PrivateBetaFetchedChunk>& chunks) {
    for (;;) {
        Message message = receiveBeyondProgress(operation);
        if (message.kind() != Message::Case::desktopChunk) return message;
        chunks.push_back(message.record<PrivateBetaFetchedChunk>());
    }
}

// Sends the manifest, then answers every missing-chunks message by sending what it lists and
// returns the first other message. For example, missing sequences 2 and 5 with the record missing
// send chunk 2, chunk 5 and the recording record, then wait again.
Message TestPhoneLink::handOver(const TestPhoneOperation& operation,
                                std::vector<PrivateBetaOperationProgress>* progress) {
    sendManifest(operation);
    for (;;) {
        Message message = receiveBeyondProgress(operation, progress);
        if (message.kind() != Message::Case::desktopMissingChunks) return message;
        const auto& missing = message.record<PrivateBetaOperationMissingChunks>();
        sendChunks(operation, missing.missingSequences());
        // Only an explicit true sends the record; an absent or false flag sends none.
        if (missing.recordingRecordMissing() == std::optional<bool>(true))
            sendRecordingRecord(operation);
    }
}

// The certificate is made from the TLS key alone; the name is stored in the keys afterwards.
TestPhone::TestPhone(std::string name) : certificate_(TLSCertificate::selfSigned(keys_.tls, name)) {
    keys_.name = std::move(name);
}

// Pairs without an ALPN name and hands both leaf digests to the key exchange. The computer is
// remembered only when the last message is DesktopPairingPaired and a hello came; any other
// outcome is returned as it is and leaves the phone unpaired.
PairingMessage TestPhone::pair(const std::string& address, std::uint16_t port) {
    const auto session = TLSEndpoint::client(certificate_, std::nullopt)
                             .handshake(TcpSockets::connect(address, port));
    std::optional<DesktopPairingHello> hello;
    auto [last, digest] =
        keys_.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256(), {}, &hello);
    if (std::holds_alternative<DesktopPairingPaired>(last) && hello) {
        // The computer's TLS key on this connection must be the one its hello announced.
        phoneRequires(session->peerKeySHA256() == hello->keys.tlsKeySHA256(),
                      "the pairing connection's key is not the computer's TLS key");
        computer_.emplace(
            PairedComputer{hello->keys, hello->keys.tlsKeySHA256(), hello->sessionID, digest});
    }
    return last;
}

// The precondition of every method that needs the computer's keys or pairing.
const PairedComputer& TestPhone::paired() const {
    phoneRequires(computer_.has_value(), "it is not paired");
    return *computer_;
}

// Joins the phone's key-agreement and signing keys with the computer's key-agreement key, under a
// context of the session, the pairing transcript and both device key IDs.
SecretBytes TestPhone::pairWrappingKey() const {
    const PairedComputer& computer = paired();
    // The computer derives the same key from its own key-agreement key and the phone's.
    const P256OperationCredentials phoneSide(
        std::make_unique<PlatformP256AgreementKey>(keys_.keyAgreement),
        std::make_unique<PlatformP256SigningKey>(keys_.recordSigning));
    return phoneSide.derivePairWrappingKey(
        computer.keys.keyAgreement,
        PrivateBetaPairWrappingContext(computer.sessionID, computer.transcriptSHA256, deviceKeyID(),
                                       computer.keys.deviceKeyID()));
}

// Builds a request with a fresh request ID and recording ID, bound to the pairing transcript, both
// device key IDs and both TLS key digests, and valid from now for lifetime. A new random request
// key and key-wrap nonce are drawn on each call, so two seals of the same audio differ.
TestPhoneOperation TestPhone::seal(std::int64_t chunkCount, const std::string& stage,
                                   std::chrono::minutes lifetime,
                                   const std::string& recordPlaintext) const {
    const PairedComputer& computer = paired();
    const auto now = phoneNow();
    Json request = storeRequestJson(phoneRandomHex(16), now, now + lifetime);
    request["recordingId"] = phoneRandomHex(16);
    request["stage"] = stage;
    request["pairingTranscriptSha256"] = computer.transcriptSHA256;
    request["senderDeviceKeyId"] = deviceKeyID();
    request["recipientDeviceKeyId"] = computer.keys.deviceKeyID();
    request["clientTlsKeySha256"] = tlsKeySHA256();
    request["serverTlsKeySha256"] = computer.tlsKeySHA256;
    PhoneSealing sealing;
    sealing.request = std::move(request);
    sealing.requestKey = secureRandomBytes(PrivateBetaOperationCrypto::keyBytes);
    const SecretBytes pairKey = pairWrappingKey();
    // The pair key is copied out of its SecretBytes into the sealing, which keeps it for the
    // wrapping.
    sealing.pairKey.assign(pairKey.span().begin(), pairKey.span().end());
    sealing.keyWrapNonce = secureRandomBytes(PrivateBetaOperationCrypto::nonceBytes);
    sealing.recordPlaintext = recordPlaintext;
    sealing.fillAudio(chunkCount);
    // The manifest is read back from the sealing's JSON at now, as the computer would read it.
    PrivateBetaAnalysisManifest manifest(sealing.manifestJson(), now);
    return TestPhoneOperation{std::move(sealing), std::move(manifest)};
}

// The receive buffer is limited before the handshake, so the limit holds for the whole link. The
// link uses the operational ALPN, and the phone refuses a computer whose TLS key is not the paired
// one.
std::unique_ptr<TestPhoneLink> TestPhone::connect(const std::string& address, std::uint16_t port,
                                                  std::optional<int> receiveBuffer) const {
    const PairedComputer& computer = paired();
    auto socket = TcpSockets::connect(address, port);
    if (receiveBuffer) TcpSockets::limitReceiveBuffer(socket, *receiveBuffer);
    auto session = TLSEndpoint::client(
                       certificate_, std::string(CompanionPrivateBetaWireProtocol::operationalALPN))
                       .handshake(std::move(socket));
    phoneRequires(session->peerKeySHA256() == computer.tlsKeySHA256,
                  "the link's key is not the paired computer's");
    return std::make_unique<TestPhoneLink>(std::move(session));
}

// Checks, in order, that the record reads at now, its eight bindings, times inside the request's,
// the nonce, the associated data digest and the computer's signature, then opens the ciphertext
// with the request key; the first failure throws.
Json TestPhone::openResult(const TestPhoneOperation& operation,
                           const PrivateBetaEncryptedResult& received,
                           std::chrono::system_clock::time_point now) const {
    using Crypto = PrivateBetaOperationCrypto;
    const PairedComputer& computer = paired();
    std::optional<PrivateBetaEncryptedResult> read;
    try {
        // Reading the record again at the caller's now refuses one that is not valid at that time.
        read.emplace(received.json(), now);
    } catch (const std::exception&) {
        phoneRequires(false, "the result's record does not read");
    }
    const PrivateBetaEncryptedResult& result = *read;
    const auto& manifest = operation.manifest;
    const std::vector<std::pair<bool, const char*>> binding = {
        {result.requestID() == operation.requestID(), "another request"},
        {result.manifestSHA256() == manifest.manifestSHA256(), "another manifest"},
        {result.pairingTranscriptSHA256() == computer.transcriptSHA256, "another pairing"},
        {result.senderDeviceKeyID() == computer.keys.deviceKeyID(), "another computer"},
        {result.recipientDeviceKeyID() == deviceKeyID(), "another phone"},
        {result.clientTLSKeySHA256() == tlsKeySHA256(), "another phone TLS key"},
        {result.serverTLSKeySHA256() == computer.tlsKeySHA256, "another computer TLS key"},
        {result.ciphertextSHA256() == operationrecord::sha256Hex(result.ciphertext()),
         "a ciphertext digest that is not the ciphertext's"},
    };
    for (const auto& [holds, check] : binding) phoneRequires(holds, check);
    std::optional<PrivateBetaResultCryptographicContext> context;
    try {
        context.emplace(manifest.request(), manifest.manifestSHA256(),
                        std::chrono::system_clock::time_point(result.createdAt()),
                        std::chrono::system_clock::time_point(result.expiresAt()));
    } catch (const std::exception&) {
        phoneRequires(false, "times outside the request's");
    }
    phoneRequires(result.nonce() == Crypto::resultNonce(manifest.manifestSHA256()),
                  "another nonce than the manifest's result nonce");
    // The associated data comes from the context just built, so a result whose times lie outside
    // the request's never gets this far.
    const auto aad = Crypto::resultAAD(*context);
    phoneRequires(result.aadSHA256() == operationrecord::sha256Hex(aad),
                  "another associated data digest");
    phoneRequires(P256PublicKey::fromX963(computer.keys.recordSigning)
                      .verifySignatureDER(Crypto::resultRecordSignatureMessage(result),
                                          result.recordSignature()),
                  "a signature that is not the computer's");
    SecretBytes plaintext;
    try {
        plaintext = Crypto::openCiphertextThenTag(result.ciphertext(), operation.sealing.requestKey,
                                                  result.nonce(), aad);
    } catch (const std::exception&) {
        phoneRequires(false, "a ciphertext that does not open under the request key");
    }
    const auto bytes = plaintext.span();
    // Parsed without exceptions: text that is not JSON gives a discarded value, which is refused
    // as not an object.
    Json stageResult = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    phoneRequires(stageResult.is_object(), "a stage result that is not a JSON object");
    return stageResult;
}

Json TestPhone::openLines(const TestPhoneOperation& operation,
                          const PrivateBetaOperationProgress& progress) const {
    using Crypto = PrivateBetaOperationCrypto;
    // A report needs lines, a nonce and a count; the completed count is part of the associated
    // data, so lines opened under another count fail.
    phoneRequires(progress.linesCiphertext() && progress.linesNonce() && progress.progress(),
                  "a report without lines");
    SecretBytes plaintext;
    try {
        plaintext = Crypto::openCiphertextThenTag(
            *progress.linesCiphertext(), operation.sealing.requestKey, *progress.linesNonce(),
            Crypto::provisionalLinesAAD(operation.manifest.request(),
                                        progress.progress()->completed()));
    } catch (const std::exception&) {
        phoneRequires(false, "lines that do not open under the request key and their count");
    }
    const auto bytes = plaintext.span();
    Json lines = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    phoneRequires(!lines.is_discarded(), "lines that are not JSON");
    return lines;
}

// The chunk must belong to the request and be listed in the answer's "chunks" with the same
// sequence and ciphertext digest; an entry lacking them falls back to -1 and an empty string.
std::vector<std::uint8_t> TestPhone::openFetchedChunk(const TestPhoneOperation& operation,
                                                      const Json& answer,
                                                      const PrivateBetaFetchedChunk& chunk) const {
    using Crypto = PrivateBetaOperationCrypto;
    phoneRequires(chunk.requestID() == operation.requestID(), "a chunk of another request");
    const auto listed = answer.find("chunks");
    phoneRequires(listed != answer.end() && listed->is_array(), "an answer that lists no chunks");
    const std::string digest = operationrecord::sha256Hex(chunk.ciphertext());
    const bool named = std::ranges::any_of(*listed, [&](const Json& seal) {
        return seal.value("sequence", std::int64_t{-1}) == chunk.sequence() &&
               seal.value("ciphertextSha256", std::string()) == digest;
    });
    phoneRequires(named, "a chunk that the answer does not list with its digest");
    SecretBytes pcm;
    try {
        // The associated data names the length without the last 16 bytes: a 4112-byte ciphertext
        // gives 4096.
        const auto byteCount = static_cast<std::int64_t>(chunk.ciphertext().size()) - 16;
        pcm = Crypto::openCiphertextThenTag(
            chunk.ciphertext(), operation.sealing.requestKey,
            Crypto::fetchedChunkNonce(chunk.sequence()),
            Crypto::fetchedChunkAAD(operation.manifest.request(), chunk.sequence(), byteCount));
    } catch (const std::exception&) {
        phoneRequires(false, "a chunk that does not open under the request key");
    }
    const auto bytes = pcm.span();
    return {bytes.begin(), bytes.end()};
}

// Expires at the earlier of one hour from now and the request's expiry: a request expiring in
// twenty minutes gives an acknowledgement expiring with it.
PrivateBetaOperationImportAcknowledgement TestPhone::acknowledgement(
    const TestPhoneOperation& operation, const std::string& resultCiphertextSHA256) const {
    const auto now = phoneNow();
    const auto expiresAt =
        std::min(now + std::chrono::hours(1),
                 std::chrono::system_clock::time_point(operation.manifest.request().expiresAt()));
    const auto signedWith = [&](std::vector<std::uint8_t> signature) {
        return PrivateBetaOperationImportAcknowledgement(
            operation.requestID(), operation.manifest.manifestSHA256(), resultCiphertextSHA256,
            deviceKeyID(), std::move(signature), now, expiresAt, now);
    };
    // The signature covers every field but itself.
    const auto unsignedForm = signedWith(std::vector<std::uint8_t>(70, 0));
    // The placeholder only fills the signature's place; the message signed is taken from that
    // unsigned form.
    return signedWith(keys_.recordSigning.signatureDER(unsignedForm.signatureMessage()));
}

// Sends the signed acknowledgement, passes over progress, and requires a completion that matches
// it; any other answer is refused.
PrivateBetaOperationCompletion TestPhone::acknowledge(
    TestPhoneLink& link, const TestPhoneOperation& operation,
    const PrivateBetaEncryptedResult& result) const {
    const auto signedAcknowledgement = acknowledgement(operation, result.ciphertextSHA256());
    link.sendAcknowledgement(signedAcknowledgement);
    const auto answer = link.receiveBeyondProgress(operation);
    phoneRequires(answer.kind() == Message::Case::completion,
                  "another answer than a completion to its acknowledgement");
    const auto& completion = answer.record<PrivateBetaOperationCompletion>();
    checkCompletion(completion, signedAcknowledgement);
    return completion;
}

// A completion must name the acknowledged request, manifest and result digest and quote the
// acknowledgement's canonical payload digest.
void TestPhone::checkCompletion(const PrivateBetaOperationCompletion& completion,
                                const PrivateBetaOperationImportAcknowledgement& acknowledgement) {
    phoneRequires(
        completion.requestID() == acknowledgement.requestID() &&
            completion.manifestSHA256() == acknowledgement.manifestSHA256() &&
            completion.resultCiphertextSHA256() == acknowledgement.resultCiphertextSHA256(),
        "a completion of another operation");
    phoneRequires(
        completion.importAcknowledgementSHA256() == acknowledgement.canonicalPayloadSHA256(),
        "a completion that quotes another acknowledgement");
}

}  // namespace kavri::testing
