#pragma once
// The transport program's operations behind the app's backend channel, each handed to a part of
// its own: the pairing window and its port (PairingPort), the paired phone, kept and forgotten
// (PhonePairings), the operation link's port from "startBackend" to "stopBackend"
// (OperationLinkPort), once the computer's keys sign; stopping the phone's running job
// (PhoneJobTracker); the recording the person makes on this computer, announced in
// "recording-held.lock"; and the deletion of everything kept for the person (PersonDataDeletion),
// after which the installation's keys are made anew. While a deletion's mark stands no pairing
// window opens and the backend does not start: each tries the deletion again first and answers
// false while it stays unfinished. The app is told "pair_window" while a window is open and then
// the state that follows, "pairing_code" with the code to compare, "backend_available" or
// "backend_unavailable" (with "credentials" or "link_start" when it could not start, "link_start"
// also while a deletion is unfinished), and what PhonePairings, PhoneJobTracker and
// PhoneCheckInKeeper tell. Model packages are installed, followed and removed through
// TransportModelInstalls (false without one); the Google account calls answer none or false, and
// resuming or taking over a phone false: this program signs in to no account, and a new phone takes
// over by pairing. Every reply is called once, on the calling thread. Any thread; the state is
// guarded by one lock, never held while a port starts serving or stops.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileLock.hpp"
#include "backend/host/CompanionSecretStoring.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/pairing/PairingExchange.hpp"
#include "backend/recordings/PhoneRecordingsStanding.hpp"
#include "channels/relay/DesktopRelayOperationClient.hpp"
#include "channels/relay/DesktopTransportService.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/HandedOverJobs.hpp"
#include "programs/kavri-transport/OperationLinkPort.hpp"
#include "programs/kavri-transport/PairingPort.hpp"
#include "programs/kavri-transport/PersonDataDeletion.hpp"
#include "programs/kavri-transport/PhoneCheckInKeeper.hpp"
#include "programs/kavri-transport/PhoneJobTracker.hpp"
#include "programs/kavri-transport/PhoneLinkOutbox.hpp"
#include "programs/kavri-transport/PhoneLinkSession.hpp"
#include "programs/kavri-transport/PhoneListener.hpp"
#include "programs/kavri-transport/PhonePairings.hpp"
#include "programs/kavri-transport/ServiceAnnouncing.hpp"
#include "programs/kavri-transport/TransportKeys.hpp"

namespace kavri {

class TransportModelInstalls;

// Where the phone ports listen; the program's own are every address and ports 4470 and 4471.
struct TransportPorts {
    std::string address = "::";
    std::uint16_t pairing = 4470;
    std::uint16_t link = 4471;
};

class TransportService final : public DesktopTransportService {
  public:
    struct Parts {
        CompanionApplicationSupportLayout layout;
        std::shared_ptr<TransportKeys> keys;
        std::shared_ptr<PrivateBetaPersistentOperationStore> store;
        std::shared_ptr<PairingReplayRecording> replayLedger;
        // Transcription and speaker stages go to the inference program, the rest to the
        // recordings program.
        std::shared_ptr<DesktopRelayOperationClient> inference;
        std::shared_ptr<DesktopRelayOperationClient> recordings;
        TransportPorts ports;
        // Told each change the app should show (a JSON text); must not throw. Unused when
        // events is given.
        std::function<void(const std::string& event)> onState;
        // Told the expiry of each operation the link admitted; may be empty.
        std::function<void(UtcMilliseconds expiresAt)> admitted = {};
        // Makes the link port known on the local network while the backend runs, and the pairing
        // port while a pairing window is open; may be empty.
        std::shared_ptr<ServiceAnnouncing> announcer = {};
        // Where the app's events go; empty: made on onState.
        std::shared_ptr<TransportAppEvents> events = {};
        // Where the installation's keys and the check-in's key are kept; empty: no check-in is
        // kept and the keys are not made anew after a deletion.
        std::shared_ptr<CompanionSecretStoring> secrets = {};
        // Reads the clocks for the check-in; empty: PhoneCheckInReading::system().
        std::function<PhoneCheckInReading()> checkInClock = {};
        // Test seams of a deletion of the person's data (PersonDataEraser::Seams); may be empty.
        PersonDataEraser::Seams deletion = {};
        // How long a pairing window stays open, and the waits before an unfinished deletion is
        // tried again: shorter in tests only.
        std::chrono::steady_clock::duration pairingWindowLifetime = PairingWindow::lifetime;
        DeletionRetryWaits deletionRetries = {};
        // Installs, cancels, follows and removes model packages; may be empty.
        std::shared_ptr<TransportModelInstalls> models = {};
        // What may wait for a phone on its link, and how long it may read nothing: a shorter
        // stall limit in tests only.
        PhoneLinkOutbox::Limits linkOutgoing = {};
    };

    // The check-in's key in the secret store: 32 random bytes, made at its first use.
    static constexpr std::string_view checkInKeyItem =
        "dk.ulvmarkhaven.kavri.companion.phone-check-in.v1";

    explicit TransportService(Parts parts);
    ~TransportService() override;

    // The ports the listeners took (for tests that ask for port 0); none while not listening.
    std::optional<std::uint16_t> linkPort() const;
    std::optional<std::uint16_t> pairingPort() const;
    // Sends the kept facts (the standings, the backend, the phone's jobs) to an app that starts
    // listening.
    void replayState(const TransportAppEvents::Send& send);

    void startBackend(FlagReply reply) override;
    void openPairingWindow(FlagReply reply) override;
    void closePairingWindow(FlagReply reply) override;
    void confirmCodesMatch(FlagReply reply) override;
    void forgetPairedPhone(FlagReply reply) override;
    void unpairPairedPhone(FlagReply reply) override;
    void resumePairedPhone(FlagReply reply) override;
    void takeOverPhone(FlagReply reply) override;
    void stopPhoneJob(FlagReply reply) override;
    void stopBackend(FlagReply reply) override;
    void deleteAllData(FlagReply reply) override;
    void installModel(const std::string& modelID, FlagReply reply) override;
    void fetchMissingModels(const std::map<std::string, std::string>& active) override;
    void cancelModelInstall(const std::string& modelID, FlagReply reply) override;
    void removeModel(const std::string& modelID, FlagReply reply) override;
    void followModelInstall(TextReply reply) override;
    void googleAccountState(TextReply reply) override;
    void beginGoogleSignIn(TextReply reply) override;
    void finishGoogleSignIn(TextReply reply) override;
    void googleSignOut(FlagReply reply) override;
    void setRecordingActive(bool active) override;
    void credentialSelfCheck(FlagReply reply) override;
    void backendAtRest(FlagReply reply) override;

  private:
    // The installation's keys and what is made of them; made anew after a deletion.
    struct Identity {
        std::shared_ptr<TransportKeys> keys;
        TLSCertificate certificate;
        std::unique_ptr<PairingExchange> exchange;
    };
    std::shared_ptr<Identity> makeIdentity(std::shared_ptr<TransportKeys> keys);
    std::shared_ptr<Identity> identity() const EXCLUDES(lock_);
    // The steps of a deletion of the person's data.
    PersonDataDeletion::Steps deletionSteps();
    // Makes the installation's keys anew; true when made. Never throws.
    bool renewIdentity();
    void keepRecordingsStanding();

    // Runs one phone's exchange in the window, keeping the phone it pairs.
    void servePairing(PairingExchange& exchange, TLSSession& session);
    // Starts the operation link's port unless it listens; answers whether it listens.
    bool startLink();
    void serveLink(TLSSession& session);
    // Forgets the paired phone, when removal is given only the pairing it names, removes its
    // operations and tells the services. Never throws.
    PhonePairingRemoval forgetPhone(const PrivateBetaPairingRemoval* removal);
    PrivateBetaOperationProcessing* processingFor(PrivateBetaOperationStage stage) const;
    // Ends both phone ports; the app hears the backend's state that follows.
    void stopPorts(const Json& backendState);

    Parts parts_;
    PhoneRecordingsStanding recordingsStanding_;
    std::shared_ptr<PhoneJobTracker> jobs_;
    // The phone jobs the links handed to a service, for a request on any link to reach them.
    const std::shared_ptr<HandedOverJobs> handedOver_ = std::make_shared<HandedOverJobs>();
    std::unique_ptr<PhoneCheckInKeeper> checkIn_;
    std::unique_ptr<PhonePairings> phones_;
    std::unique_ptr<OperationLinkPort> link_;
    std::unique_ptr<PairingPort> pairing_;
    std::unique_ptr<PersonDataDeletion> deletion_;
    mutable Mutex lock_;
    std::shared_ptr<Identity> identity_ GUARDED_BY(lock_);
    // Held while the person records on this computer.
    std::unique_ptr<CompanionFileLock> recording_ GUARDED_BY(lock_);
};

}  // namespace kavri
