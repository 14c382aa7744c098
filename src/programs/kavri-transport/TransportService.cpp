/*
 * Serves the app's backend channel by building, in its constructor, the parts that do the work and
 * wiring them together through callbacks that capture this. Those parts are the event sink, the
 * identity made from the installation's keys, the job tracker, the paired phone, the link and
 * pairing ports, the deletion and, with a secret store, the check-in. Each port calls back into
 * serveLink or servePairing for a session, and the link's handshake asks the pairings which key to
 * admit. The identity is swapped whole under lock_ and read as a shared copy, so a session or
 * window keeps the identity it began with. Starting the backend and opening a window run only
 * through the deletion's unlessPending.
 */
#include "programs/kavri-transport/TransportService.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/host/SecureRandomEntropy.hpp"
#include "backend/jobs/BackendAtRest.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/CompanionClock.hpp"
#include "programs/kavri-transport/PhoneLinkSession.hpp"
#include "programs/kavri-transport/TransportModelInstalls.hpp"

namespace kavri {

namespace {

// Builds an event that carries a state alone, such as {"state":"idle"}.
Json stateEvent(std::string_view state) {
    return TransportAppEvents::event(state);
}

// The backend's standing as a kept fact of the app's events.
const std::string backendTopic = "backend";
// Topic under which the standing of the phone recordings is kept, apart from the backend's state.
const std::string recordingsTopic = "phone_recordings";
constexpr std::size_t checkInKeyBytes = 32;

// Reads the check-in key from the store; on its first use it makes 32 random bytes and writes them
// before returning them, so every later call returns the same key. An exception from the store
// reaches the caller.
SecretBytes checkInKey(CompanionSecretStoring& secrets) {
    const std::string item(TransportService::checkInKeyItem);
    if (auto kept = secrets.read(item)) return SecretBytes(std::move(*kept));
    auto made = SecureRandomEntropy().randomBytes(checkInKeyBytes);
    secrets.write(item, made);
    return SecretBytes(std::move(made));
}

// Whether the keys can sign and their signature verifies.
bool keysSign(const TransportKeys& keys) {
    // The probe only has to be the same bytes for signing and for verifying; being static, its
    // storage outlives the span below.
    static constexpr std::string_view probe = "kavri.credential-self-check.v1";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
    // Signs with the private signing key and verifies with that key's own public key. A false
    // here, or an exception that the callers catch, means the keys cannot be used.
    const auto signature = keys.recordSigning.signatureDER(bytes);
    return keys.recordSigning.publicKey().verifySignatureDER(bytes, signature);
}

}  // namespace

// Order matters here: events must exist before anything that tells, the identity before the ports
// that present its certificate, and jobs_ before the pairings that are handed it. The callbacks
// read checkIn_ and deletion_ only when called, after the constructor has set them. checkIn_ stays
// null without a secret store, so every callback that uses it tests it first.
TransportService::TransportService(Parts parts)
    : parts_(std::move(parts)),
      recordingsStanding_([state = parts_.layout.state] { return state; }) {
    // The default sink forwards each event to onState, which may itself be empty.
    if (!parts_.events) {
        parts_.events = std::make_shared<TransportAppEvents>(
            [onState = parts_.onState](const std::string& event) {
                if (onState) onState(event);
            });
    }
    {
        // The identity is built before the lock is taken; only the assignment is guarded.
        auto made = makeIdentity(parts_.keys);
        MutexLock hold(lock_);
        identity_ = std::move(made);
    }
    // The tracker's callback records contact with the phone on the check-in, when one is kept.
    jobs_ = std::make_shared<PhoneJobTracker>(parts_.events, [this] {
        if (checkIn_) checkIn_->contact();
    });
    // The pairings tell the check-in whether a phone is paired. They hand what keeps a phone to
    // deletion_->ifNoneRuns, so a pairing that ends while a deletion runs keeps nothing.
    phones_ = std::make_unique<PhonePairings>(PhonePairings::Parts{
        parts_.layout.state, parts_.events, jobs_,
        [this](bool paired) {
            if (checkIn_) checkIn_->setPaired(paired);
        },
        [this](const std::function<void()>& keep) { return deletion_->ifNoneRuns(keep); }});
    // The handshake filter reads the pairings through a raw pointer. The destructor resets link_
    // before phones_ is destroyed.
    const PhonePairings* phones = phones_.get();
    link_ = std::make_unique<OperationLinkPort>(OperationLinkPort::Parts{
        parts_.ports.address, parts_.ports.link,
        [phones](std::string_view key) {
            // Admits a TLS peer only when its key digest equals the kept phone's; with no phone
            // paired, every key is refused.
            const auto phone = phones->phone();
            return phone && phone->mobileTLSKeySHA256() == key;
        },
        [this](TLSSession& session) { serveLink(session); }, parts_.announcer});
    // The pairing port gets the events together with the backend topic, under which stopPorts and
    // startLink keep the state that follows a window's end.
    pairing_ = std::make_unique<PairingPort>(PairingPort::Parts{
        parts_.ports.address, parts_.ports.pairing, parts_.events, backendTopic,
        [this](PairingExchange& exchange, TLSSession& session) { servePairing(exchange, session); },
        parts_.announcer, parts_.pairingWindowLifetime});
    // The eraser works on the layout and on the secret folder under its root; the steps it runs
    // come from deletionSteps.
    deletion_ = std::make_unique<PersonDataDeletion>(
        PersonDataEraser(parts_.layout,
                         CompanionFileSecretStore::standardFolder(parts_.layout.root),
                         parts_.deletion),
        deletionSteps(), parts_.deletionRetries);
    // Without a secret store no check-in is kept and checkIn_ stays null. With one, the key is
    // asked for through checkInKey whenever the file needs it. The keeper starts out knowing
    // whether a phone was already paired.
    if (parts_.secrets) {
        checkIn_ = std::make_unique<PhoneCheckInKeeper>(
            PhoneCheckInKeeper::Parts{
                std::make_shared<PhoneCheckInFile>(
                    parts_.layout.state / PhoneCheckInKeeper::fileName,
                    [secrets = parts_.secrets] { return checkInKey(*secrets); }),
                parts_.checkInClock ? parts_.checkInClock : &PhoneCheckInReading::system,
                PhoneCheckInPeriod::shipped(),
                [this](const PhoneCheckInState& state) {
                    // Each check-in state is pushed to both services, skipping any that was not
                    // given.
                    for (const auto& client : {parts_.inference, parts_.recordings}) {
                        // A service that does not keep the check-in answers false: nothing
                        // on this side changes with its answer.
                        if (client) client->phoneCheckIn(state, [](bool) {});
                    }
                },
                parts_.events},
            phones_->phone().has_value());
    }
    // Keeps the recordings' standing at start, so a first replay already carries it.
    keepRecordingsStanding();
    // A start that found a deletion it could not finish serves on and tries again.
    deletion_->resume();
}

// Makes a self-signed TLS certificate from the keys' TLS key. It also makes a pairing exchange
// over the system clock, secure randomness, the replay ledger and the public keys. Each challenge
// the exchange makes is told to the app as pairing_code, with its short authentication string.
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

// Hands out a shared copy: a caller keeps using the identity it got, even if renewIdentity
// replaces identity_ meanwhile.
std::shared_ptr<TransportService::Identity> TransportService::identity() const {
    MutexLock hold(lock_);
    return identity_;
}

// Reads the standing from its file at each call and keeps it as a phone_recordings event that
// holds the standing's raw value.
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
    // The deletion's retries first: they stop the ports.
    deletion_.reset();
    // Then the pairing port before the link port; both go before phones_, whose pointer the link's
    // key filter holds.
    pairing_.reset();
    link_.reset();
}

// Used both by stopBackend and by a deletion's first step, each with its own backend state.
void TransportService::stopPorts(const Json& backendState) {
    link_->stop();
    // Heard once the pairing window ends, when one is open.
    parts_.events->keep(backendTopic, backendState);
    pairing_->close();
}

std::optional<std::uint16_t> TransportService::linkPort() const {
    return link_->port();
}

std::optional<std::uint16_t> TransportService::pairingPort() const {
    return pairing_->port();
}

// Stages that the recordings service runs go to the recordings client, and every other stage to
// the inference client. The pointer is null when that client was not given.
PrivateBetaOperationProcessing* TransportService::processingFor(
    PrivateBetaOperationStage stage) const {
    const auto& client = PrivateBetaOperationStages::runsInRecordingsService(stage)
                             ? parts_.recordings
                             : parts_.inference;
    return client.get();
}

void TransportService::serveLink(TLSSession& session) {
    // The pairing count is read before the phone, so any forgetting or new pairing after this
    // point makes stillPaired false for this session.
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
            // Each request's trust is built from the pairing's session, transcript, both device
            // key IDs, the phone's keys and both TLS key digests. It is bounded by the request's
            // own expiry.
            return PrivateBetaOperationalTrust(
                phone->sessionID(), phone->transcriptSHA256(), phone->mobileDeviceKeyID(),
                phone->desktopDeviceKeyID(), phone->phoneKeys().recordSigning,
                phone->phoneKeys().keyAgreement, phone->mobileTLSKeySHA256(),
                phone->desktopTLSKeySHA256(), request.expiresAt());
        },
        [phone](const PrivateBetaOperationImportAcknowledgement& acknowledgement) {
            // An import acknowledgement counts only when it verifies under the phone's record
            // signing key.
            return acknowledgement.verify(phone->phoneKeys().recordSigning);
        },
        parts_.admitted};
    // The session stays paired only while the pairing count still equals the snapshot taken above.
    services.stillPaired = [this, pairing] { return phones_->changes() == pairing; };
    services.removePairing = [this](const PrivateBetaPairingRemoval& removal) {
        return forgetPhone(&removal);
    };
    // Naming arriving copies goes to the recordings client, which is null when none was given.
    services.copyNaming = [this]() -> PrivateBetaArrivingCopyNaming* {
        return parts_.recordings.get();
    };
    services.observer = jobs_->link();
    services.handedOver = handedOver_;
    services.outgoing = parts_.linkOutgoing;
    // The keys come from the identity current at this session's start; a later renewal does not
    // change them.
    const auto keys = identity()->keys;
    services.pairKeyDeriver = std::make_shared<P256OperationCredentials>(
        std::make_unique<PlatformP256AgreementKey>(keys->keyAgreement),
        std::make_unique<PlatformP256SigningKey>(keys->recordSigning));
    const auto link = std::make_shared<PhoneLinkSession>(std::move(services), session);
    link->run();
}

void TransportService::servePairing(PairingExchange& exchange, TLSSession& session) {
    // The pairings get the peer's and the local certificate digests and the peer's key digest, and
    // record them for the phone they keep.
    phones_->pair(exchange, session,
                  {session.peerLeafSHA256(), session.localLeafSHA256(), session.peerKeySHA256()});
}

void TransportService::startBackend(FlagReply reply) {
    bool started = false;
    // started stays false when unlessPending did not run startLink because a deletion stays
    // unfinished. The reply is given either way.
    if (!deletion_->unlessPending([&] { started = startLink(); })) {
        KavriLog::warning("link",
                          "the backend does not start while a deletion of the person's "
                          "data is unfinished");
    }
    reply(started);
}

// The keys are checked before the port starts. Keys that cannot sign are reported as credentials,
// and a port that cannot start as link_start, each kept under the backend topic. An exception from
// the check is logged and counts as not signing.
bool TransportService::startLink() {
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
        return false;
    }
    if (link_->start(own->certificate)) {
        parts_.events->keep(backendTopic, stateEvent("backend_available"));
        return true;
    }
    parts_.events->keep(
        backendTopic, TransportAppEvents::event("backend_unavailable", {{"reason", "link_start"}}));
    return false;
}

void TransportService::stopBackend(FlagReply reply) {
    stopPorts(stateEvent("backend_unavailable"));
    reply(true);
}

void TransportService::openPairingWindow(FlagReply reply) {
    bool opened = false;
    const bool settled = deletion_->unlessPending([&] {
        const auto own = identity();
        // The window gets the exchange through an aliasing shared_ptr that owns the whole
        // identity, so the exchange lives as long as the window holds it, even across a renewal of
        // identity_.
        opened = pairing_->open(std::shared_ptr<PairingExchange>(own, own->exchange.get()),
                                own->certificate);
    });
    // settled is false only when a deletion stays unfinished. opened can also be false when the
    // port refuses, as it does for a second opening while a window is open.
    if (!settled) {
        KavriLog::warning("pairing",
                          "no pairing window opens while a deletion of the person's "
                          "data is unfinished");
    }
    reply(opened);
}

void TransportService::closePairingWindow(FlagReply reply) {
    // A window's end tells the app the state that follows it; without one, it is told again.
    if (!pairing_->close()) parts_.events->retell(backendTopic, stateEvent("idle"));
    reply(true);
}

void TransportService::confirmCodesMatch(FlagReply reply) {
    const auto own = identity();
    const auto challenge = own->exchange->challenge();
    // Without a challenge, that is with no phone in an exchange, the answer is false; confirmLocal
    // throwing also answers false.
    if (!challenge) return reply(false);
    try {
        own->exchange->confirmLocal(challenge->transcriptSHA256);
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the confirmation was not taken", error);
        return reply(false);
    }
    reply(true);
}

// Only a removal that took place goes on to clear the store of unheld operations and tell both
// services. Any other result returns at once, such as a removal that names another session. A
// failing store is logged and the phone still counts as removed; the services' answers are
// ignored.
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
    // Any result but notForgotten answers true.
    reply(forgetPhone(nullptr) != PhonePairingRemoval::notForgotten);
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
    reply(deletion_->run());
}

// The first step stops both ports with the reason link_start, which the app keeps seeing while the
// deletion stays unfinished. The last step refreshes the recordings standing and, only when
// complete, replaces that reason with a plain backend_unavailable. The middle steps forget the
// phone and renew the identity, each answering whether it succeeded.
PersonDataDeletion::Steps TransportService::deletionSteps() {
    return {
        [this] {
            // The link cannot start again until the deletion is complete.
            stopPorts(TransportAppEvents::event("backend_unavailable", {{"reason", "link_start"}}));
            jobs_->stopAll();
        },
        [this] { return forgetPhone(nullptr) != PhonePairingRemoval::notForgotten; },
        [this] { return renewIdentity(); },
        [this](bool complete) {
            keepRecordingsStanding();
            if (complete) parts_.events->keep(backendTopic, stateEvent("backend_unavailable"));
        }};
}

// Without a secret store, the identity is kept as it is and the step counts as done. Otherwise the
// keys are ensured from the store and a new identity is swapped in under the lock. Sessions and
// windows that hold the old identity keep it until they release it.
bool TransportService::renewIdentity() {
    if (!parts_.secrets) return true;
    try {
        const auto keys = std::make_shared<TransportKeys>(TransportKeys::ensure(*parts_.secrets));
        auto made = makeIdentity(keys);
        MutexLock hold(lock_);
        identity_ = std::move(made);
        return true;
    } catch (const std::exception& error) {
        KavriLog::error("pairing", "the installation's keys could not be made anew", error);
        return false;
    }
}

// Each model call answers false, or none for following, when no installer was given; otherwise the
// reply goes to the installer.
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
// The account calls always answer none or false.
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
    // held is declared before the guarded block, so it is destroyed after the mutex guard. Two
    // calls with true keep one file lock; a call with false drops it.
    std::unique_ptr<CompanionFileLock> held;
    {
        MutexLock hold(lock_);
        // Moving the lock into held releases the file only when held is destroyed at return, after
        // lock_ is released.
        if (!active) {
            held = std::move(recording_);  // released once the lock is
            return;
        }
        if (recording_) return;
    }
    // Taken outside the lock: a holder waits while another program tests the file.
    held = ComputerJobsHeld{parts_.layout.state / ComputerJobsHeld::recordingFileName}.hold();
    // A lock that could not be taken is logged, and nothing is kept.
    if (!held) return KavriLog::warning("host", "the recording cannot be announced");
    MutexLock hold(lock_);
    // Another caller may have stored a lock while this one was being taken; in that case this one
    // is released as held goes out of scope.
    if (!recording_) recording_ = std::move(held);
}

// Signs with the identity that is current now; an exception answers false.
void TransportService::credentialSelfCheck(FlagReply reply) {
    try {
        reply(keysSign(*identity()->keys));
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the credential self-check failed", error);
        reply(false);
    }
}

// The state is read from the layout at each call; a failure answers none.
void TransportService::backendAtRest(FlagReply reply) {
    try {
        reply(BackendAtRest(parts_.layout).now());
    } catch (const std::exception& error) {
        KavriLog::warning("host", "whether the backend is at rest cannot be told", error);
        reply(std::nullopt);
    }
}

}  // namespace kavri
