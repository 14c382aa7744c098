#include "programs/kavri-transport/TransportService.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/host/SecureRandomEntropy.hpp"
#include "backend/jobs/BackendAtRest.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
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
#include "programs/kavri-transport/TransportModelInstalls.hpp"

namespace kavri {

namespace {

Json stateEvent(std::string_view state) {
    return TransportAppEvents::event(state);
}

// The backend's standing as a kept fact of the app's events.
const std::string backendTopic = "backend";
const std::string recordingsTopic = "phone_recordings";
constexpr std::size_t checkInKeyBytes = 32;

SecretBytes checkInKey(CompanionSecretStoring& secrets) {
    const std::string item(TransportService::checkInKeyItem);
    if (auto kept = secrets.read(item)) return SecretBytes(std::move(*kept));
    auto made = SecureRandomEntropy().randomBytes(checkInKeyBytes);
    secrets.write(item, made);
    return SecretBytes(std::move(made));
}

// Whether the keys can sign and their signature verifies.
bool keysSign(const TransportKeys& keys) {
    static constexpr std::string_view probe = "kavri.credential-self-check.v1";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
    const auto signature = keys.recordSigning.signatureDER(bytes);
    return keys.recordSigning.publicKey().verifySignatureDER(bytes, signature);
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
      recordingsStanding_([state = parts_.layout.state] { return state; }),
      eraser_(parts_.layout, CompanionFileSecretStore::standardFolder(parts_.layout.root),
              {parts_.deletionBegun, parts_.deletionHalfway}) {
    if (!parts_.events) {
        parts_.events = std::make_shared<TransportAppEvents>(
            [onState = parts_.onState](const std::string& event) {
                if (onState) onState(event);
            });
    }
    {
        auto made = makeIdentity(parts_.keys);
        MutexLock hold(lock_);
        identity_ = std::move(made);
    }
    jobs_ = std::make_shared<PhoneJobTracker>(parts_.events, [this] {
        if (checkIn_) checkIn_->contact();
    });
    phones_ = std::make_unique<PhonePairings>(
        PhonePairings::Parts{parts_.layout.state, parts_.events, jobs_, [this](bool paired) {
                                 if (checkIn_) checkIn_->setPaired(paired);
                             }});
    if (parts_.secrets) {
        checkIn_ = std::make_unique<PhoneCheckInKeeper>(
            PhoneCheckInKeeper::Parts{
                std::make_shared<PhoneCheckInFile>(
                    parts_.layout.state / PhoneCheckInKeeper::fileName,
                    [secrets = parts_.secrets] { return checkInKey(*secrets); }),
                parts_.checkInClock ? parts_.checkInClock : &PhoneCheckInReading::system,
                PhoneCheckInPeriod::shipped(),
                [this](const PhoneCheckInState& state) {
                    for (const auto& client : {parts_.inference, parts_.recordings}) {
                        // A service that does not keep the check-in answers false: nothing
                        // on this side changes with its answer.
                        if (client) client->phoneCheckIn(state, [](bool) {});
                    }
                },
                parts_.events},
            phones_->phone().has_value());
    }
    keepRecordingsStanding();
}

std::shared_ptr<TransportService::Identity> TransportService::makeIdentity(
    std::shared_ptr<TransportKeys> keys) {
    auto made = std::make_shared<Identity>(Identity{
        keys, TLSCertificate::selfSigned(keys->tlsAuthentication, "Kavri companion"), nullptr});
    made->exchange = std::make_unique<PairingExchange>(
        std::make_shared<CompanionSystemClock>(), std::make_shared<SecureRandomEntropy>(),
        parts_.replayLedger, keys->publicKeys(), [this](const PairingChallenge& challenge) {
            parts_.events->tell(TransportAppEvents::event(
                "pairing_code", {{"code", challenge.shortAuthenticationString}}));
        });
    return made;
}

std::shared_ptr<TransportService::Identity> TransportService::identity() const {
    MutexLock hold(lock_);
    return identity_;
}

void TransportService::keepRecordingsStanding() {
    parts_.events->keep(
        recordingsTopic,
        TransportAppEvents::event("phone_recordings",
                                  {{"standing", std::string(PhoneRecordingsStanding::rawValue(
                                                    recordingsStanding_.read()))}}));
}

void TransportService::replayState(const TransportAppEvents::Send& send) {
    keepRecordingsStanding();  // another program may have changed the file
    parts_.events->replay(send);
}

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
    identity()->exchange->closeWindow();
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
    const std::uint64_t pairing = phones_->changes();
    const auto phone = phones_->phone();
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
    services.stillPaired = [this, pairing] { return phones_->changes() == pairing; };
    services.removePairing = [this](const PrivateBetaPairingRemoval& removal) {
        return forgetPhone(&removal);
    };
    services.copyNaming = [this]() -> PrivateBetaArrivingCopyNaming* {
        return parts_.recordings.get();
    };
    services.observer = jobs_->link();
    services.handedOver = handedOver_;
    const auto keys = identity()->keys;
    services.pairKeyDeriver = std::make_shared<P256OperationCredentials>(
        std::make_unique<PlatformP256AgreementKey>(keys->keyAgreement),
        std::make_unique<PlatformP256SigningKey>(keys->recordSigning));
    const auto link = std::make_shared<PhoneLinkSession>(std::move(services), session);
    link->run();
}

void TransportService::servePairing(TLSSession& session) {
    const auto own = identity();
    phones_->pair(*own->exchange, session,
                  {session.peerLeafSHA256(), session.localLeafSHA256(), session.peerKeySHA256()});
    // A pairing, or a refusal after the code was shown, ends the window.
    MutexLock hold(lock_);
    if (!own->exchange->windowOpen()) withdrawService(CompanionServiceType::pairing);
}

void TransportService::startBackend(FlagReply reply) {
    const auto own = identity();
    bool signs = false;
    try {
        signs = keysSign(*own->keys);
    } catch (const std::exception& error) {
        KavriLog::error("link", "the computer's keys cannot sign", error);
    }
    if (!signs) {
        parts_.events->keep(backendTopic, TransportAppEvents::event("backend_unavailable",
                                                                    {{"reason", "credentials"}}));
        return reply(false);
    }
    {
        MutexLock hold(lock_);
        if (!link_) {
            try {
                link_ = makeLinkListener(own->certificate);
            } catch (const std::exception& error) {
                KavriLog::error("link", "the operation link cannot listen", error);
            }
            if (link_) announceService(linkAnnouncement(link_->port()));
        }
    }
    if (linkPort()) {
        parts_.events->keep(backendTopic, stateEvent("backend_available"));
        return reply(true);
    }
    parts_.events->keep(
        backendTopic, TransportAppEvents::event("backend_unavailable", {{"reason", "link_start"}}));
    reply(false);
}

std::unique_ptr<PhoneListener> TransportService::makeLinkListener(
    const TLSCertificate& certificate) {
    const PhonePairings* phones = phones_.get();
    return std::make_unique<PhoneListener>(
        parts_.ports.address, parts_.ports.link,
        TLSEndpoint::server(certificate,
                            {std::string(CompanionPrivateBetaWireProtocol::operationalALPN),
                             [phones](std::string_view key) {
                                 const auto phone = phones->phone();
                                 return phone && phone->mobileTLSKeySHA256() == key;
                             }}),
        [this](TLSSession& session) { serveLink(session); });
}

void TransportService::stopBackend(FlagReply reply) {
    stopListeners();
    parts_.events->keep(backendTopic, stateEvent("backend_unavailable"));
    reply(true);
}

void TransportService::openPairingWindow(FlagReply reply) {
    const auto own = identity();
    try {
        own->exchange->openWindow();
        MutexLock hold(lock_);
        if (!pairing_) {
            pairing_ = std::make_unique<PhoneListener>(
                parts_.ports.address, parts_.ports.pairing,
                TLSEndpoint::server(own->certificate, {}),
                [this](TLSSession& session) { servePairing(session); },
                // A pairing ends within its window; a phone that stalls holds no connection
                // past that.
                PairingWindow::lifetime);
        }
        announceService(pairingAnnouncement(pairing_->port()));
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the pairing window did not open", error);
        own->exchange->closeWindow();
        MutexLock hold(lock_);
        withdrawService(CompanionServiceType::pairing);
        return reply(false);
    }
    // The app shows the window as open; the phone finds the port through the announcement.
    parts_.events->tell(stateEvent("pair_window"));
    reply(true);
}

void TransportService::closePairingWindow(FlagReply reply) {
    std::unique_ptr<PhoneListener> pairing;
    {
        MutexLock hold(lock_);
        pairing = std::move(pairing_);
        withdrawService(CompanionServiceType::pairing);
    }
    identity()->exchange->closeWindow();
    pairing.reset();
    // The app leaves the window's state for the backend's, so that a later listen hears that.
    parts_.events->retell(backendTopic, stateEvent("idle"));
    reply(true);
}

void TransportService::confirmCodesMatch(FlagReply reply) {
    const auto own = identity();
    const auto challenge = own->exchange->challenge();
    if (!challenge) return reply(false);
    try {
        own->exchange->confirmLocal(challenge->transcriptSHA256);
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the confirmation was not taken", error);
        return reply(false);
    }
    reply(true);
}

PhonePairingRemoval TransportService::forgetPhone(const PrivateBetaPairingRemoval* removal) {
    const auto forgotten = phones_->forget(removal);
    if (forgotten != PhonePairingRemoval::removed) return forgotten;
    try {
        parts_.store->removeUnheldOperations();
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the forgotten phone's operations were not all removed",
                          error);
    }
    for (const auto& client : {parts_.inference, parts_.recordings}) {
        if (client) client->forgetPairedPhone([](bool) {});
    }
    return PhonePairingRemoval::removed;
}

void TransportService::forgetPairedPhone(FlagReply reply) {
    reply(forgetPhone(nullptr) == PhonePairingRemoval::removed);
}

void TransportService::unpairPairedPhone(FlagReply reply) {
    forgetPairedPhone(std::move(reply));
}

// Nothing gives resuming or taking over a phone a meaning of its own: a phone that returns is
// still paired, and a new phone takes over by pairing (its succession is kept then).
void TransportService::resumePairedPhone(FlagReply reply) {
    reply(false);
}
void TransportService::takeOverPhone(FlagReply reply) {
    reply(false);
}

void TransportService::stopPhoneJob(FlagReply reply) {
    reply(jobs_->stopRunning());
}

void TransportService::deleteAllData(FlagReply reply) {
    reply(eraseEverything());
}

bool TransportService::eraseEverything() {
    // Marked first: the next start finishes whatever an end of the program leaves undone.
    if (!eraser_.begin()) return false;
    stopListeners();
    parts_.events->keep(backendTopic, stateEvent("backend_unavailable"));
    jobs_->stopAll();
    bool forgotten = forgetPhone(nullptr) == PhonePairingRemoval::removed;
    const bool erased = eraser_.eraseAll();
    // The deletion may have removed the phone's record that forgetting could not.
    if (!forgotten) forgotten = forgetPhone(nullptr) == PhonePairingRemoval::removed;
    keepRecordingsStanding();
    if (parts_.secrets) {
        try {
            const auto keys =
                std::make_shared<TransportKeys>(TransportKeys::ensure(*parts_.secrets));
            auto made = makeIdentity(keys);
            MutexLock hold(lock_);
            identity_ = std::move(made);
        } catch (const std::exception& error) {
            KavriLog::error("pairing", "the installation's keys could not be made anew", error);
            return false;
        }
    }
    return forgotten && erased;
}

void TransportService::installModel(const std::string& modelID, FlagReply reply) {
    if (!parts_.models) return reply(false);
    parts_.models->installModel(modelID, reply);
}
void TransportService::fetchMissingModels(const std::map<std::string, std::string>& active) {
    if (parts_.models) parts_.models->fetchMissingModels(active);
}
void TransportService::cancelModelInstall(const std::string& modelID, FlagReply reply) {
    if (!parts_.models) return reply(false);
    parts_.models->cancelModelInstall(modelID, reply);
}
void TransportService::removeModel(const std::string& modelID, FlagReply reply) {
    if (!parts_.models) return reply(false);
    parts_.models->removeModel(modelID, reply);
}
void TransportService::followModelInstall(TextReply reply) {
    if (!parts_.models) return reply(std::nullopt);
    parts_.models->followModelInstall(reply);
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

// The router tells the inference program itself; this program announces the recording to every
// program of the computer (the recordings program's problem report reads it).
void TransportService::setRecordingActive(bool active) {
    std::unique_ptr<CompanionFileLock> held;
    {
        MutexLock hold(lock_);
        if (!active) {
            held = std::move(recording_);  // released once the lock is
            return;
        }
        if (recording_) return;
    }
    // Taken outside the lock: a holder waits while another program tests the file.
    held = ComputerJobsHeld{parts_.layout.state / ComputerJobsHeld::recordingFileName}.hold();
    if (!held) return KavriLog::warning("host", "the recording cannot be announced");
    MutexLock hold(lock_);
    if (!recording_) recording_ = std::move(held);
}

void TransportService::credentialSelfCheck(FlagReply reply) {
    try {
        reply(keysSign(*identity()->keys));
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
