#pragma once
// The transport program's operations behind the app's backend channel: the pairing window and
// its listener, the paired phone (and, when a new phone takes an earlier one's place, the
// succession from the earlier), and the operation link's listener from "startBackend" to
// "stopBackend", each announced on the local network while it listens for a window or a running
// backend. The app is told "pairing_code" with the code to compare, "confirmed" once a phone is
// paired, "idle" when a pairing failed and "unpaired" once the phone is forgotten. Model installs
// answer false and the Google account calls none or false: this program installs no models and
// signs in to no account. Every reply is called once, on the calling thread. Any thread; the
// state is guarded by one lock, never held while a listener starts serving or stops.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/pairing/CompanionPhoneSuccession.hpp"
#include "backend/pairing/PairingExchange.hpp"
#include "channels/relay/DesktopInferenceBroker.hpp"
#include "channels/relay/DesktopRelayOperationClient.hpp"
#include "channels/relay/DesktopTransportService.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/PhoneLinkSession.hpp"
#include "programs/kavri-transport/PhoneListener.hpp"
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
        std::shared_ptr<DesktopInferenceBroker> broker;
        TransportPorts ports;
        // Told each change the app should show (a JSON text); must not throw.
        std::function<void(const std::string& event)> onState;
        // Told the expiry of each operation the link admitted; may be empty.
        std::function<void(UtcMilliseconds expiresAt)> admitted = {};
        // Makes the link port known on the local network while the backend runs, and the pairing
        // port while a pairing window is open; may be empty.
        std::shared_ptr<ServiceAnnouncing> announcer = {};
        // Installs, cancels, follows and removes model packages; may be empty.
        std::shared_ptr<TransportModelInstalls> models = {};
    };

    explicit TransportService(Parts parts);
    ~TransportService() override;

    // The ports the listeners took (for tests that ask for port 0); none while not listening.
    std::optional<std::uint16_t> linkPort() const;
    std::optional<std::uint16_t> pairingPort() const;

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
    void servePairing(TLSSession& session);
    void serveLink(TLSSession& session);
    // Forgets the paired phone, when removal is given only the pairing it names, and tells the
    // services. Never throws.
    PhonePairingRemoval forgetPhone(const PrivateBetaPairingRemoval* removal);
    PrivateBetaOperationProcessing* processingFor(PrivateBetaOperationStage stage) const;
    // Ends both phone listeners, withdraws their announcements and closes any pairing window.
    void stopListeners() EXCLUDES(lock_);
    void announceService(const ServiceAnnouncement& announcement) REQUIRES(lock_);
    void withdrawService(std::string_view type) REQUIRES(lock_);

    Parts parts_;
    PairedPhoneFile pairedPhone_;
    // Which phone the paired one replaced; forgotten with the phone.
    CompanionPhoneSuccession succession_;
    TLSCertificate certificate_;
    PairingExchange exchange_;
    // Held while the paired phone is kept or forgotten; pairings_ counts those changes, so a
    // link knows when the phone it was admitted for is no longer the paired one.
    Mutex phoneLock_;
    std::atomic<std::uint64_t> pairings_{0};
    mutable Mutex lock_;
    std::unique_ptr<PhoneListener> link_ GUARDED_BY(lock_);
    std::unique_ptr<PhoneListener> pairing_ GUARDED_BY(lock_);
};

}  // namespace kavri
