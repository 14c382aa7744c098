#pragma once
// Test-only: a phone for the real-process tests, on the project's own crypto and wire codec. It
// pairs through the computer's pairing listener over TLS (the caller has the app open the window
// and confirm the codes meanwhile) and keeps what pairing gave it; seals operations under a fresh
// request key wrapped under the real pair wrapping key (its key-agreement key with the
// computer's); speaks the operation wire over TLS to the link port with its pinned certificate
// and the link's application protocol; checks a result, and the chunks a fetch sends before it,
// as a phone must before opening them; and signs its import acknowledgement.
//
// Errors: every refusal of a check is TestPhoneRefusal naming the check; a link that ends or
// stays silent past its patience throws std::runtime_error; the library's errors pass on. A
// TestPhone is used by one thread at a time; a TestPhoneLink by one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/jobs/testing/SealedOperationTesting.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "backend/protocol/PrivateBetaFetchedChunk.hpp"
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationProgress.hpp"
#include "backend/protocol/PrivateBetaOperationWireMessage.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"

namespace kavri::testing {

// A check of the phone that a result, completion or pairing did not pass; what() names it.
class TestPhoneRefusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What pairing gave the phone.
struct PairedComputer {
    PairingPublicKeys keys;    // the computer's identity, record-signing, TLS, key agreement
    std::string tlsKeySHA256;  // its TLS key digest, which the link pins
    std::string sessionID;
    std::string transcriptSHA256;
};

// One operation the phone sealed: what it sealed it with and its manifest.
struct TestPhoneOperation {
    PhoneSealing sealing;
    PrivateBetaAnalysisManifest manifest;

    const std::string& requestID() const { return manifest.request().requestID(); }
    std::int64_t chunkCount() const { return static_cast<std::int64_t>(sealing.pcm.size()); }
    PrivateBetaAnalysisChunk chunk(std::int64_t sequence) const;
    // The sealed recording record of a stage that carries one.
    PrivateBetaEncryptedRecordingRecord recordingRecord() const;
};

// The phone's end of one link connection.
class TestPhoneLink {
  public:
    using Message = PrivateBetaOperationWireMessage;
    // Only a link that hangs runs into it: an engine program at the lowest priority may wait a
    // long time for the processor of a machine busy with other tests.
    static constexpr std::chrono::seconds patience{120};

    explicit TestPhoneLink(std::unique_ptr<TLSSession> session);

    void send(const Message& message);
    void sendManifest(const TestPhoneOperation& operation);
    void sendChunks(const TestPhoneOperation& operation,
                    const std::vector<std::int64_t>& sequences);
    void sendRecordingRecord(const TestPhoneOperation& operation);
    void requestResult(const TestPhoneOperation& operation);
    void sendAcknowledgement(const PrivateBetaOperationImportAcknowledgement& acknowledgement);

    // The computer's next message, read against the operation's manifest.
    Message receive(const TestPhoneOperation& operation);
    // The next message that is not "desktop_progress"; the progress read on the way is added to
    // progress when given.
    Message receiveBeyondProgress(const TestPhoneOperation& operation,
                                  std::vector<PrivateBetaOperationProgress>* progress = nullptr);
    // The next message that is neither "desktop_progress" nor "desktop_chunk"; the fetched
    // chunks read on the way are added to chunks, in the order they came.
    Message receiveBeyondChunks(const TestPhoneOperation& operation,
                                std::vector<PrivateBetaFetchedChunk>& chunks);
    // Hands the operation over: the manifest, then the chunks (and recording record) each
    // "desktop_missing_chunks" asks, until anything else but progress arrives (the result, a
    // failure), which it answers.
    Message handOver(const TestPhoneOperation& operation,
                     std::vector<PrivateBetaOperationProgress>* progress = nullptr);

    // Ends the connection; a waiting receive returns. Never throws.
    void close() noexcept { session_->close(); }
    const TLSSession& session() const { return *session_; }

  private:
    std::unique_ptr<TLSSession> session_;
    PrivateBetaOperationFrameAccumulator accumulator_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65'536);
    std::vector<std::vector<std::uint8_t>> frames_;
};

class TestPhone {
  public:
    explicit TestPhone(std::string name = "Test phone");

    const PairingTestPhone& keys() const { return keys_; }
    const TLSCertificate& certificate() const { return certificate_; }
    std::string deviceKeyID() const { return keys_.keys().deviceKeyID(); }
    std::string tlsKeySHA256() const { return certificate_.keySHA256(); }

    // Pairs on the pairing port: the computer's hello, the phone's hello and confirmation, then
    // the computer's answer, which it returns. On "paired" the phone keeps what pairing gave
    // it. Blocks until the computer answers (the caller confirms the codes on another thread).
    // Throws TestPhoneRefusal when the pairing connection's key is not the hello's TLS key.
    PairingMessage pair(const std::string& address, std::uint16_t port);
    const std::optional<PairedComputer>& computer() const { return computer_; }

    // A transcription (or the stage named) of chunkCount loud chunks, created now and expiring
    // after lifetime, under a fresh request key wrapped under the pair wrapping key; a stage that
    // carries a recording record seals recordPlaintext as its record. Throws TestPhoneRefusal
    // before pairing.
    TestPhoneOperation seal(std::int64_t chunkCount, const std::string& stage = "transcribe",
                            std::chrono::minutes lifetime = std::chrono::hours(2),
                            const std::string& recordPlaintext = {}) const;
    // The pair wrapping key, derived from the phone's key-agreement key and the computer's.
    SecretBytes pairWrappingKey() const;

    // A link connection to the port, presenting the phone's certificate and offering the link's
    // protocol; with a receive buffer, the kernel keeps about that many bytes unread for it.
    // Throws SystemError when the computer refuses it, TestPhoneRefusal when the computer's key
    // is not the one pairing gave.
    std::unique_ptr<TestPhoneLink> connect(const std::string& address, std::uint16_t port,
                                           std::optional<int> receiveBuffer = std::nullopt) const;

    // Checks the result as the phone must before opening it (its reader at now; its binding to
    // the operation: identifiers, digests, both device keys, both TLS key digests; its times;
    // its nonce; its associated data's digest; its signature under the computer's
    // record-signing key), then opens it under the request key and reads the stage result's
    // JSON object. Throws TestPhoneRefusal naming the first check that fails.
    Json openResult(
        const TestPhoneOperation& operation, const PrivateBetaEncryptedResult& result,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // The sealed lines of a progress report, opened under the request key with the completed
    // count as the associated data binds it: their JSON. Throws TestPhoneRefusal for a report
    // without lines or lines that do not open.
    Json openLines(const TestPhoneOperation& operation,
                   const PrivateBetaOperationProgress& progress) const;

    // A fetched chunk checked as the phone must (its operation, a sequence and digest that the
    // fetch's opened answer lists) and opened under the request key with its sequence's nonce
    // and associated data: its PCM. Throws TestPhoneRefusal naming the check that fails.
    std::vector<std::uint8_t> openFetchedChunk(const TestPhoneOperation& operation,
                                               const Json& answer,
                                               const PrivateBetaFetchedChunk& chunk) const;

    // The phone's signed acknowledgement of having imported the result of this ciphertext
    // digest, valid for an hour (never past the request's expiry).
    PrivateBetaOperationImportAcknowledgement acknowledgement(
        const TestPhoneOperation& operation, const std::string& resultCiphertextSHA256) const;
    // Sends the signed acknowledgement of the result on the link and reads on (past progress)
    // to the completion, which it checks and answers. Throws TestPhoneRefusal when another
    // message comes or the completion does not close the acknowledgement.
    PrivateBetaOperationCompletion acknowledge(TestPhoneLink& link,
                                               const TestPhoneOperation& operation,
                                               const PrivateBetaEncryptedResult& result) const;
    // Checks that the completion closes this acknowledgement (its identifiers, and
    // "importAckSha256" the acknowledgement's digest). Throws TestPhoneRefusal.
    static void checkCompletion(const PrivateBetaOperationCompletion& completion,
                                const PrivateBetaOperationImportAcknowledgement& acknowledgement);

  private:
    const PairedComputer& paired() const;

    PairingTestPhone keys_;
    TLSCertificate certificate_;
    std::optional<PairedComputer> computer_;
};

}  // namespace kavri::testing
