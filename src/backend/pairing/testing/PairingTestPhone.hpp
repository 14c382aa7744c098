#pragma once
// Test-only: the phone's side of the pairing exchange, built on the same message and transcript
// code as the computer's side, with switches that spoil one step; and a byte stream over a
// socket descriptor. One test thread per phone.

#include <optional>
#include <string>
#include <utility>

#include "backend/pairing/CompanionByteStream.hpp"
#include "backend/pairing/PairingExchange.hpp"
#include "backend/pairing/PairingMessages.hpp"
#include "platform/crypto/P256.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/system/StreamDescriptors.hpp"

namespace kavri::testing {

class DescriptorByteStream final : public CompanionByteStream {
  public:
    explicit DescriptorByteStream(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    std::size_t readSome(std::span<std::uint8_t> buffer) override {
        return kavri::readSome(descriptor_, buffer);
    }
    void writeAll(std::span<const std::uint8_t> bytes) override { sendAll(descriptor_, bytes); }
    void close() noexcept override { shutdownBoth(descriptor_); }
    void shutdown() noexcept { shutdownBoth(descriptor_); }

  private:
    FileDescriptor descriptor_;
};

// Four fresh public keys, such as a computer offers in its pairing hello.
inline PairingPublicKeys generatedPairingKeys() {
    return PairingPublicKeys(P256PrivateKey::generate().publicKey().x963(),
                             P256PrivateKey::generate().publicKey().x963(),
                             P256PrivateKey::generate().publicKey().x963(),
                             P256PrivateKey::generate().publicKey().x963());
}

// How a test phone spoils its part.
struct PairingTestPhoneFaults {
    std::optional<std::string> sessionID;  // answers with this session instead of the window's
    bool confirmsOtherDigest = false;      // confirms a digest that is not the transcript's
    bool signsWithOtherKey = false;        // signs with a key that is not its record-signing key
    bool stopsBeforeConfirming = false;    // leaves after its hello
};

struct PairingTestPhone {
    P256PrivateKey identity = P256PrivateKey::generate();
    P256PrivateKey recordSigning = P256PrivateKey::generate();
    P256PrivateKey tls = P256PrivateKey::generate();
    P256PrivateKey keyAgreement = P256PrivateKey::generate();
    std::string name = "Test phone";

    PairingPublicKeys keys() const {
        return PairingPublicKeys(identity.publicKey().x963(), recordSigning.publicKey().x963(),
                                 tls.publicKey().x963(), keyAgreement.publicKey().x963());
    }

    // Runs the phone's side on the stream and answers the computer's last message (paired or
    // refused) with the transcript digest the phone computed; the computer's hello goes to
    // computerHello when given. Throws the stream's or the readers' errors.
    std::pair<PairingMessage, std::string> pair(
        CompanionByteStream& stream, std::string_view clientTLSLeafSHA256,
        std::string_view serverTLSLeafSHA256, const PairingTestPhoneFaults& faults = {},
        std::optional<DesktopPairingHello>* computerHello = nullptr) const {
        PairingMessage first = readPairingMessage(stream);
        const auto* desktop = std::get_if<DesktopPairingHello>(&first);
        if (desktop == nullptr) return {first, ""};
        if (computerHello != nullptr) computerHello->emplace(*desktop);
        const MobilePairingHello hello{faults.sessionID.value_or(desktop->sessionID), name, keys()};
        writePairingMessage(stream, hello);
        const auto transcript =
            PairingTranscript::canonical(*desktop, hello, clientTLSLeafSHA256, serverTLSLeafSHA256);
        const std::string digest = Sha256::hexDigest(
            std::string_view(reinterpret_cast<const char*>(transcript.data()), transcript.size()));
        if (faults.stopsBeforeConfirming) return {readPairingMessage(stream), digest};
        const std::string confirmed = faults.confirmsOtherDigest ? std::string(64, 'e') : digest;
        const auto message = PairingTranscript::confirmationMessage(confirmed);
        const auto signature = faults.signsWithOtherKey
                                   ? P256PrivateKey::generate().signatureDER(message)
                                   : recordSigning.signatureDER(message);
        try {
            writePairingMessage(stream, MobilePairingConfirmation{confirmed, signature});
        } catch (const std::exception&) {
            // A computer that refused the hello may have closed already; its answer follows.
        }
        return {readPairingMessage(stream), digest};
    }
};

}  // namespace kavri::testing
