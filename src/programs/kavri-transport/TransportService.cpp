#include "programs/kavri-transport/TransportService.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/SecureRandomEntropy.hpp"
#include "backend/jobs/BackendAtRest.hpp"
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/pairing/CompanionMachineIdentity.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/CompanionClock.hpp"
#include "programs/kavri-transport/PhoneLinkSession.hpp"

namespace kavri {

namespace {

std::string stateEvent(std::string_view state, std::optional<std::string> code = std::nullopt) {
    Json event = Json::object();
    event["state"] = std::string(state);
    if (code) event["code"] = *code;
    return JsonWriter::platformStyle(event);
}

// The version entry of the link's TXT record: the first version of the operation wire.
constexpr std::string_view announcedWireVersion = "1";

ServiceAnnouncement linkAnnouncement(std::uint16_t port) {
    using Wire = PrivateBetaOperationWireProtocol;
    return {std::string(CompanionServiceType::operation),
            port,
            {{std::string(Wire::TXTVersionKey), std::string(announcedWireVersion)},
             {std::string(Wire::TXTCapabilityKey), std::string(Wire::TXTCapability)}}};
}

ServiceAnnouncement pairingAnnouncement(std::uint16_t port) {
    return {std::string(CompanionServiceType::pairing), port, {}};
}

}  // namespace

TransportService::TransportService(Parts parts)
    : parts_(std::move(parts)),
      pairedPhone_(parts_.layout.state),
      succession_([state = parts_.layout.state] { return state; }),
      certificate_(TLSCertificate::selfSigned(parts_.keys->tlsAuthentication, "Kavri companion")),
      exchange_(
          std::make_shared<CompanionSystemClock>(), std::make_shared<SecureRandomEntropy>(),
          parts_.replayLedger, parts_.keys->publicKeys(),
          [this](const PairingChallenge& challenge) {
              if (parts_.onState) {
                  parts_.onState(stateEvent("pairing_code", challenge.shortAuthenticationString));
              }
          }) {}

TransportService::~TransportService() {
    stopListeners();
}

void TransportService::stopListeners() {
    std::unique_ptr<PhoneListener> link;
    std::unique_ptr<PhoneListener> pairing;
    {
        MutexLock hold(lock_);
        link = std::move(link_);
        pairing = std::move(pairing_);
        withdrawService(CompanionServiceType::operation);
        withdrawService(CompanionServiceType::pairing);
    }
    exchange_.closeWindow();
    // Ended outside the lock: a listener's end waits for its connections, which may call back.
    link.reset();
    pairing.reset();
}

void TransportService::announceService(const ServiceAnnouncement& announcement) {
    if (parts_.announcer) parts_.announcer->announce(announcement);
}

void TransportService::withdrawService(std::string_view type) {
    if (parts_.announcer) parts_.announcer->withdraw(std::string(type));
}

std::optional<std::uint16_t> TransportService::linkPort() const {
    MutexLock hold(lock_);
    return link_ ? std::optional(link_->port()) : std::nullopt;
}

std::optional<std::uint16_t> TransportService::pairingPort() const {
    MutexLock hold(lock_);
    return pairing_ ? std::optional(pairing_->port()) : std::nullopt;
}

PrivateBetaOperationProcessing* TransportService::processingFor(
    PrivateBetaOperationStage stage) const {
    const auto& client = PrivateBetaOperationStages::runsInRecordingsService(stage)
                             ? parts_.recordings
                             : parts_.inference;
    return client.get();
}

void TransportService::serveLink(TLSSession& session) {
    const std::uint64_t pairing = pairings_.load();
    const auto phone = pairedPhone_.load();
    if (!phone || phone->mobileTLSKeySHA256() != session.peerKeySHA256()) {
        return;  // a phone forgotten or replaced since its handshake
    }
    PhoneLinkServices services{
        parts_.store,
        std::make_shared<CompanionSystemClock>(),
        [this](PrivateBetaOperationStage stage) { return processingFor(stage); },
        [phone](const PrivateBetaOperationRequest& request) {
            return PrivateBetaOperationalTrust(
                phone->sessionID(), phone->transcriptSHA256(), phone->mobileDeviceKeyID(),
                phone->desktopDeviceKeyID(), phone->phoneKeys().recordSigning,
                phone->phoneKeys().keyAgreement, phone->mobileTLSKeySHA256(),
                phone->desktopTLSKeySHA256(), request.expiresAt());
        },
        [phone](const PrivateBetaOperationImportAcknowledgement& acknowledgement) {
            return acknowledgement.verify(phone->phoneKeys().recordSigning);
        },
        parts_.admitted};
    services.stillPaired = [this, pairing] { return pairings_.load() == pairing; };
    services.removePairing = [this](const PrivateBetaPairingRemoval& removal) {
        return forgetPhone(&removal);
    };
    services.copyNaming = [this]() -> PrivateBetaArrivingCopyNaming* {
        return parts_.recordings.get();
    };
    services.pairKeyDeriver = std::make_shared<P256OperationCredentials>(
        std::make_unique<PlatformP256AgreementKey>(parts_.keys->keyAgreement),
        std::make_unique<PlatformP256SigningKey>(parts_.keys->recordSigning));
    const auto link = std::make_shared<PhoneLinkSession>(std::move(services), session);
    link->run();
}

void TransportService::servePairing(TLSSession& session) {
    try {
        exchange_.serve(
            session, {session.peerLeafSHA256(), session.localLeafSHA256(), session.peerKeySHA256()},
            [this](const PairedPhone& phone) {
                MutexLock hold(phoneLock_);
                const auto earlier = pairedPhone_.load();
                pairedPhone_.save(phone);
                ++pairings_;
                if (earlier && earlier->mobileDeviceKeyID() != phone.mobileDeviceKeyID()) {
                    succession_.write(earlier->mobileDeviceKeyID(), phone.mobileDeviceKeyID());
                }
            });
        if (parts_.onState) parts_.onState(stateEvent("confirmed"));
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the phone was not paired", error);
        if (parts_.onState) parts_.onState(stateEvent("idle"));
    }
    // A pairing, or a refusal after the code was shown, ends the window.
    MutexLock hold(lock_);
    if (!exchange_.windowOpen()) withdrawService(CompanionServiceType::pairing);
}

void TransportService::startBackend(FlagReply reply) {
    MutexLock hold(lock_);
    if (!link_) {
        try {
            const PairedPhoneFile* phones = &pairedPhone_;
            link_ = std::make_unique<PhoneListener>(
                parts_.ports.address, parts_.ports.link,
                TLSEndpoint::server(certificate_,
                                    {std::string(CompanionPrivateBetaWireProtocol::operationalALPN),
                                     [phones](std::string_view key) {
                                         const auto phone = phones->load();
                                         return phone && phone->mobileTLSKeySHA256() == key;
                                     }}),
                [this](TLSSession& session) { serveLink(session); });
        } catch (const std::exception& error) {
            KavriLog::error("link", "the operation link cannot listen", error);
            return reply(false);
        }
        announceService(linkAnnouncement(link_->port()));
    }
    reply(true);
}

void TransportService::stopBackend(FlagReply reply) {
    stopListeners();
    reply(true);
}

void TransportService::openPairingWindow(FlagReply reply) {
    try {
        exchange_.openWindow();
        MutexLock hold(lock_);
        if (!pairing_) {
            pairing_ = std::make_unique<PhoneListener>(
                parts_.ports.address, parts_.ports.pairing, TLSEndpoint::server(certificate_, {}),
                [this](TLSSession& session) { servePairing(session); },
                // A pairing ends within its window; a phone that stalls holds no connection
                // past that.
                PairingWindow::lifetime);
        }
        announceService(pairingAnnouncement(pairing_->port()));
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the pairing window did not open", error);
        exchange_.closeWindow();
        MutexLock hold(lock_);
        withdrawService(CompanionServiceType::pairing);
        return reply(false);
    }
    // The app shows the window as open; the phone finds the port through the announcement.
    if (parts_.onState) parts_.onState(stateEvent("pair_window"));
    reply(true);
}

void TransportService::closePairingWindow(FlagReply reply) {
    std::unique_ptr<PhoneListener> pairing;
    {
        MutexLock hold(lock_);
        pairing = std::move(pairing_);
        withdrawService(CompanionServiceType::pairing);
    }
    exchange_.closeWindow();
    pairing.reset();
    reply(true);
}

void TransportService::confirmCodesMatch(FlagReply reply) {
    const auto challenge = exchange_.challenge();
    if (!challenge) return reply(false);
    try {
        exchange_.confirmLocal(challenge->transcriptSHA256);
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the confirmation was not taken", error);
        return reply(false);
    }
    reply(true);
}

PhonePairingRemoval TransportService::forgetPhone(const PrivateBetaPairingRemoval* removal) {
    {
        MutexLock hold(phoneLock_);
        if (removal) {
            const auto phone = pairedPhone_.load();
            if (!phone || !removal->names(phone->sessionID(), phone->transcriptSHA256(),
                                          phone->mobileDeviceKeyID())) {
                return PhonePairingRemoval::otherPairing;
            }
        }
        try {
            pairedPhone_.remove();
        } catch (const std::exception& error) {
            KavriLog::warning("pairing", "the paired phone could not be forgotten", error);
            return PhonePairingRemoval::notForgotten;
        }
        ++pairings_;
        succession_.clear();
    }
    try {
        parts_.store->removeUnheldOperations();
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the forgotten phone's operations were not all removed",
                          error);
    }
    for (const auto& client : {parts_.inference, parts_.recordings}) {
        if (client) client->forgetPairedPhone([](bool) {});
    }
    if (parts_.onState) parts_.onState(stateEvent("unpaired"));
    return PhonePairingRemoval::removed;
}

void TransportService::forgetPairedPhone(FlagReply reply) {
    reply(forgetPhone(nullptr) == PhonePairingRemoval::removed);
}

void TransportService::unpairPairedPhone(FlagReply reply) {
    forgetPairedPhone(std::move(reply));
}

// Succession and resumption of a phone are not offered by this program yet.
void TransportService::resumePairedPhone(FlagReply reply) {
    reply(false);
}
void TransportService::takeOverPhone(FlagReply reply) {
    reply(false);
}
void TransportService::stopPhoneJob(FlagReply reply) {
    reply(false);
}
void TransportService::deleteAllData(FlagReply reply) {
    reply(false);
}

void TransportService::installModel(const std::string&, FlagReply reply) {
    reply(false);
}
void TransportService::fetchMissingModels(const std::map<std::string, std::string>&) {}
void TransportService::cancelModelInstall(const std::string&, FlagReply reply) {
    reply(false);
}
void TransportService::removeModel(const std::string&, FlagReply reply) {
    reply(false);
}
void TransportService::followModelInstall(TextReply reply) {
    reply(std::nullopt);
}
void TransportService::googleAccountState(TextReply reply) {
    reply(std::nullopt);
}
void TransportService::beginGoogleSignIn(TextReply reply) {
    reply(std::nullopt);
}
void TransportService::finishGoogleSignIn(TextReply reply) {
    reply(std::nullopt);
}
void TransportService::googleSignOut(FlagReply reply) {
    reply(false);
}

void TransportService::setRecordingActive(bool active) {
    if (parts_.broker) parts_.broker->setRecordingActive(active);
}

void TransportService::credentialSelfCheck(FlagReply reply) {
    static constexpr std::string_view probe = "kavri.credential-self-check.v1";
    try {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
        const auto signature = parts_.keys->recordSigning.signatureDER(bytes);
        reply(parts_.keys->recordSigning.publicKey().verifySignatureDER(bytes, signature));
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the credential self-check failed", error);
        reply(false);
    }
}

void TransportService::backendAtRest(FlagReply reply) {
    try {
        reply(BackendAtRest(parts_.layout).now());
    } catch (const std::exception& error) {
        KavriLog::warning("host", "whether the backend is at rest cannot be told", error);
        reply(std::nullopt);
    }
}

}  // namespace kavri
