// kavri-transport: the phone's pairing listener and operation link, and the app's backend
// channel. Start-up, in order: the log file "kavri-transport.log", the instance lock
// "kavri-transport.instance.lock" (a second copy ends with 1), the data folder's layout and the
// temporary files that killed writes of the program's state files and of its secrets left (the
// continuity record's and the tombstones' go with the launch sweep); the
// installation guard, its token bound to this machine (a new installation, or one restored or
// copied to another computer, forgets the paired phone and its succession); the computer's
// P-256 keys, made once; the operation store on "SealedJobs", its continuity record in "State"
// and its expiry with a waker of its own, swept at launch; the relay connections to the
// inference, recordings and cloud programs with their operation clients, broker, cloud and
// recordings services; the model installs of the models folder, fetched from the model hub over
// HTTPS, with the package checks kept in "State"; then the serve loop of the endpoint
// "kavri-transport.sock", one channel router per app connection. The phone listeners run from
// "startBackend" to "stopBackend" (the pairing listener only while a pairing window is open), each
// announced through the Avahi daemon while it runs.
//
// A deletion of the person's data left pending (the program ended during it, or could not finish
// it) is finished first, before anything reads the state; when it cannot be finished the program
// serves what it can, tries again and keeps nothing new until it is done (TransportService). Each
// app connection that listens to the backend events is sent the kept facts; the app is told
// "backend_restored" when a service program that had ended is reached again.
//
// Test builds (KAVRI_TEST_SEAMS) log to standard error as well, and take the phone listeners'
// address and ports from KAVRI_TEST_PHONE_ADDRESS, KAVRI_TEST_PAIRING_PORT and
// KAVRI_TEST_LINK_PORT, the boot's identity, which the operations' continuity and the phone's
// check-in compare, from KAVRI_TEST_BOOT_ID, a pairing window's lifetime in milliseconds from
// KAVRI_TEST_PAIRING_WINDOW, the model hub's loopback address from
// KAVRI_TEST_MODEL_HUB (ModelHubFetcher.hpp) and the packages to install from the test catalog
// KAVRI_TEST_CATALOG names (InferenceTestCatalog.hpp); KAVRI_TEST_CLOCK_SHIFT (seconds) moves the
// check-in's wall clock forward; a deletion of the person's data ends the program half-way when
// the file named by KAVRI_TEST_STOP_DELETION exists, and once its pending mark is placed when
// the file named by KAVRI_TEST_STOP_DELETION_BEGUN exists (either file is removed then), and it
// fails at its end, its mark left standing, while the file named by KAVRI_TEST_FAIL_DELETION
// exists; a write of the computer's keys ends before its rename when the file named by
// KAVRI_TEST_STOP_KEY_WRITE exists (DesktopServiceStartUp::keyWriteStop), and fails while the
// file named by KAVRI_TEST_FAIL_KEY_WRITE exists.

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/host/SecureRandomEntropy.hpp"
#include "backend/jobs/PrivateBetaOperationExpiry.hpp"
#include "backend/jobs/WallClockWaking.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "backend/pairing/CompanionInstallationGuard.hpp"
#include "backend/pairing/CompanionMachineIdentity.hpp"
#include "backend/pairing/CompanionPhoneSuccession.hpp"
#include "backend/pairing/PersistentPairingReplayLedger.hpp"
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopHeldConnections.hpp"
#include "channels/relay/DesktopProgramServing.hpp"
#include "channels/relay/DesktopRelayCloudService.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopRelayInferenceBroker.hpp"
#include "channels/relay/DesktopRelayRecordingsService.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "channels/relay/DesktopServiceStartUp.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "logging/KavriLogFile.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/ParentWatch.hpp"
#include "platform/system/ProcessLife.hpp"
#include "programs/kavri-transport/AvahiServiceAnnouncer.hpp"
#include "programs/kavri-transport/ModelHubFetcher.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/PersonDataEraser.hpp"
#include "programs/kavri-transport/TransportModelInstalls.hpp"
#include "programs/kavri-transport/TransportService.hpp"

#if KAVRI_TEST_SEAMS
#include "programs/kavri-inference/InferenceTestCatalog.hpp"
#endif

using namespace kavri;

namespace {

constexpr std::string_view program = DesktopServiceName::transport;
constexpr std::string_view replayLedgerName = PersonDataEraser::replayLedgerFileName;
constexpr std::string_view continuityName = "operation-continuity.v2.json";
// How long a job may be sent again after its service ended, and the pause between tries.
constexpr double servicePatience = 90;
constexpr double retryInterval = 1;

TransportPorts ports() {
    TransportPorts made;
#if KAVRI_TEST_SEAMS
    if (const char* address = std::getenv("KAVRI_TEST_PHONE_ADDRESS")) made.address = address;
    if (const char* port = std::getenv("KAVRI_TEST_PAIRING_PORT")) {
        made.pairing = static_cast<std::uint16_t>(std::stoi(port));
    }
    if (const char* port = std::getenv("KAVRI_TEST_LINK_PORT")) {
        made.link = static_cast<std::uint16_t>(std::stoi(port));
    }
#endif
    return made;
}

// The identity of the boot the program runs in.
std::optional<std::string> bootIdentity() {
#if KAVRI_TEST_SEAMS
    if (const char* boot = std::getenv("KAVRI_TEST_BOOT_ID")) return std::string(boot);
#endif
    return PrivateBetaOperationContinuity::systemBootIdentity();
}

// How long a pairing window stays open.
std::chrono::steady_clock::duration pairingWindowLifetime() {
#if KAVRI_TEST_SEAMS
    if (const char* lifetime = std::getenv("KAVRI_TEST_PAIRING_WINDOW")) {
        return std::chrono::milliseconds(std::stoll(lifetime));
    }
#endif
    return PairingWindow::lifetime;
}

// What may wait for a phone on its link; a test shortens how long the phone may read nothing.
PhoneLinkOutbox::Limits linkOutgoing() {
    PhoneLinkOutbox::Limits limits;
#if KAVRI_TEST_SEAMS
    if (const char* stall = std::getenv("KAVRI_TEST_LINK_STALL")) {
        limits.stallLimit = std::chrono::milliseconds(std::stoll(stall));
    }
#endif
    return limits;
}

// The clocks of the phone's check-in, in this boot.
PhoneCheckInReading checkInReading() {
    const auto system = PhoneCheckInReading::system();
    UtcMilliseconds wall = system.wall();
#if KAVRI_TEST_SEAMS
    if (const char* shift = std::getenv("KAVRI_TEST_CLOCK_SHIFT")) {
        wall += std::chrono::seconds(std::stoll(shift));
    }
#endif
    return {bootIdentity(), system.continuousNanoseconds(), wall};
}

// A test seam of the deletion that ends the program when the file the variable names exists;
// empty in the shipped program.
std::function<void()> deletionStop([[maybe_unused]] const char* variable) {
#if KAVRI_TEST_SEAMS
    if (const char* stop = std::getenv(variable)) {
        return [file = std::filesystem::path(stop)] {
            std::error_code failed;
            if (std::filesystem::remove(file, failed)) endProcessNow(9);
        };
    }
#endif
    return {};
}

// The test seam that fails a deletion of the person's data while the file named by
// KAVRI_TEST_FAIL_DELETION exists; empty in the shipped program.
std::function<bool()> deletionFailure() {
#if KAVRI_TEST_SEAMS
    if (const char* fail = std::getenv("KAVRI_TEST_FAIL_DELETION")) {
        return [file = std::filesystem::path(fail)] {
            std::error_code failed;
            return std::filesystem::exists(file, failed);
        };
    }
#endif
    return {};
}

PersonDataEraser::Seams deletionSeams() {
    return {deletionStop("KAVRI_TEST_STOP_DELETION_BEGUN"),
            deletionStop("KAVRI_TEST_STOP_DELETION"), deletionFailure()};
}

// Erases what a deletion of the person's data that an end of the program left pending still
// holds, before anything reads the state; true when everything is gone (the mark goes once the
// installation's keys are made anew). One that stays unfinished is logged; the service tries it
// again.
bool erasePendingDeletion(const PersonDataEraser& eraser) {
    if (!eraser.pending()) return false;
    KavriLog::warning("host", "a deletion of the person's data was left unfinished; it ends now");
    if (eraser.eraseAll()) return true;
    KavriLog::error("host",
                    "the unfinished deletion of the person's data could not be "
                    "finished; the program serves without keeping anything new");
    return false;
}

// The test seams of the writes of the computer's keys (and of the check-in's key): the kill of
// DesktopServiceStartUp::keyWriteStop, and a failure while the file named by
// KAVRI_TEST_FAIL_KEY_WRITE exists. Empty in the shipped program.
AtomicFileWriter::Step keyWriteSeams() {
    auto stop = DesktopServiceStartUp::keyWriteStop(KAVRI_TEST_SEAMS);
#if KAVRI_TEST_SEAMS
    if (const char* fail = std::getenv("KAVRI_TEST_FAIL_KEY_WRITE")) {
        return [stop, file = std::filesystem::path(fail)](const std::filesystem::path& temporary) {
            if (stop) stop(temporary);
            std::error_code failed;
            if (std::filesystem::exists(file, failed)) {
                throw SystemError("write a key of this computer", EIO);
            }
        };
    }
#endif
    return stop;
}

// The packages the program installs.
std::vector<ModelCatalog::Entry> installableCatalog() {
#if KAVRI_TEST_SEAMS
    if (const char* catalog = std::getenv("KAVRI_TEST_CATALOG")) {
        return InferenceTestCatalog::read(catalog).entries;
    }
#endif
    return ModelCatalog::entries();
}

// The items of the secret store that this program alone writes.
std::vector<std::string> ownSecretItems() {
    return {TransportKeys::identityItem(),
            PrivateBetaCredentialNamespace::recordSigningItem(),
            TransportKeys::tlsAuthenticationItem(),
            PrivateBetaCredentialNamespace::keyAgreementItem(),
            std::string(CompanionInstallationGuard::tokenName),
            std::string(TransportService::checkInKeyItem)};
}

// The pairing replay ledger, read at its first use: a damaged ledger refuses every pairing with
// its error, while the rest of the program (the paired phone's link, forgetting the phone) serves.
class ReplayLedgerOnUse final : public PairingReplayRecording {
  public:
    explicit ReplayLedgerOnUse(std::filesystem::path file) : file_(std::move(file)) {}
    bool contains(std::string_view transcriptSHA256) override {
        return ledger()->contains(transcriptSHA256);
    }
    void insert(std::string_view transcriptSHA256) override { ledger()->insert(transcriptSHA256); }

  private:
    std::shared_ptr<PersistentPairingReplayLedger> ledger() {
        MutexLock hold(lock_);
        // A ledger deleted with the person's data is read afresh, not written back from memory.
        std::error_code failed;
        if (ledger_ && !std::filesystem::exists(file_, failed)) ledger_.reset();
        if (!ledger_) ledger_ = std::make_shared<PersistentPairingReplayLedger>(file_);
        return ledger_;
    }

    const std::filesystem::path file_;
    Mutex lock_;
    std::shared_ptr<PersistentPairingReplayLedger> ledger_ GUARDED_BY(lock_);
};

// The routers of the app's connections, told every change of the transport's state.
class Routers {
  public:
    void add(const std::shared_ptr<DesktopChannelRouter>& router) {
        MutexLock hold(lock_);
        std::erase_if(routers_, [](const auto& weak) { return weak.expired(); });
        routers_.push_back(router);
    }
    void tell(const std::string& event) {
        for (const auto& router : live()) router->transportStateChanged(event);
    }
    void tellInstall(const std::string& event) {
        for (const auto& router : live()) router->modelInstallChanged(event);
    }

  private:
    std::vector<std::shared_ptr<DesktopChannelRouter>> live() {
        std::vector<std::shared_ptr<DesktopChannelRouter>> routers;
        MutexLock hold(lock_);
        for (const auto& weak : routers_) {
            if (auto router = weak.lock()) routers.push_back(std::move(router));
        }
        return routers;
    }

    Mutex lock_;
    std::vector<std::weak_ptr<DesktopChannelRouter>> routers_ GUARDED_BY(lock_);
};

struct Connections {
    std::shared_ptr<DesktopServiceConnection> inference;
    std::shared_ptr<DesktopServiceConnection> recordings;
    std::shared_ptr<DesktopServiceConnection> cloud;
};

// Connects through the service's connection; events are told "backend_restored" when a client
// other than an ended one is reached.
DesktopRelayOperationClient::Connect connectTo(std::shared_ptr<DesktopServiceConnection> to,
                                               std::shared_ptr<TransportAppEvents> events) {
    struct Last {
        Mutex lock;
        std::weak_ptr<DesktopRelayClient> client GUARDED_BY(lock);
        bool reached GUARDED_BY(lock) = false;
    };
    return [to, events, last = std::make_shared<Last>()] {
        auto client = to->current();
        bool restored = false;
        if (client) {
            MutexLock hold(last->lock);
            const auto earlier = last->client.lock();
            restored = last->reached && earlier != client;
            last->client = client;
            last->reached = true;
        }
        if (restored) events->tell(TransportAppEvents::event("backend_restored"));
        return client;
    };
}

// Serves the router on the host as DesktopChannelRouter::start does; a listener of the backend
// events is sent the kept facts after the latest state.
void startRouter(const std::shared_ptr<DesktopRelayHost>& host,
                 const std::shared_ptr<DesktopChannelRouter>& router,
                 const std::shared_ptr<TransportService>& transport, std::function<void()> onEnd) {
    host->start(
        [router](const std::string& channel, const std::string& method,
                 std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
            router->handle(channel, method, arguments, std::move(reply));
        },
        [router, transport](const std::string& channel, std::optional<Json> arguments) {
            auto refusal = router->listen(channel, arguments);
            if (!refusal && channel == DesktopChannel::backendEvents) {
                transport->replayState(
                    [router](const std::string& event) { router->transportStateChanged(event); });
            }
            return refusal;
        },
        [](const std::string&) {}, std::move(onEnd));
}

[[noreturn]] void run() {
    const std::string name(program);
    // Held for the program's life, before anything is touched: the installation check and the
    // launch sweep must never act under a running copy.
    const auto instance = DesktopServiceStartUp::holdInstance(name);
    const auto layout = DesktopServiceStartUp::layout();
    const PersonDataEraser eraser(layout, CompanionFileSecretStore::standardFolder(layout.root),
                                  {{}, {}, deletionFailure()});
    const bool erased = erasePendingDeletion(eraser);
    // Writes of this program's state files that a kill ended left their temporary files; none
    // runs now.
    for (const std::string_view file :
         {PairedPhoneFile::filename, replayLedgerName, CompanionPhoneSuccession::filename,
          CompanionInstallationGuard::markFileName, PhoneCheckInKeeper::fileName}) {
        AtomicFileWriter::removeLeftovers(layout.state / file);
    }
    const auto secretsFolder = CompanionFileSecretStore::standardFolder(layout.root);
    const auto secrets = std::make_shared<CompanionFileSecretStore>(secretsFolder);
    // Writes of this program's secrets that a kill ended left their temporary files, which hold
    // the secrets' bytes; none runs now.
    secrets->removeAbandonedWrites(ownSecretItems());
    const PairedPhoneFile pairedPhone(layout.state);
    // The token is bound to this machine: a data folder copied to another computer pairs anew.
    CompanionInstallationGuard(
        std::make_shared<InstallationBoundSecrets>(secrets,
                                                   CompanionMachineIdentity::systemTagBytes),
        [layout] { return layout.state / CompanionInstallationGuard::markFileName; },
        std::make_shared<SecureRandomEntropy>())
        .check([&pairedPhone, &layout] {
            pairedPhone.remove();
            CompanionPhoneSuccession([&layout] { return layout.state; }).clear();
        });
    const auto keyStore =
        std::make_shared<CompanionFileSecretStore>(secretsFolder, keyWriteSeams());
    const auto keys = std::make_shared<TransportKeys>(TransportKeys::ensure(*keyStore));
    // The keys are made anew: the deletion is complete.
    if (erased) eraser.complete();

    const auto store = std::make_shared<PrivateBetaPersistentOperationStore>(layout.sealedJobs);
    const auto expiry = std::make_shared<PrivateBetaOperationExpiry>(
        store, std::make_shared<CompanionSystemClock>(), std::make_shared<ThreadWallClockWaking>(),
        std::make_shared<PrivateBetaOperationContinuity>(layout.state / continuityName,
                                                         bootIdentity()));
    expiry->sweepAtLaunch();

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        throw std::runtime_error("the HTTP library cannot be set up");
    }
    const auto hosting = LinuxServiceHosting::standard();
    const Connections connections{std::make_shared<DesktopServiceConnection>(
                                      std::string(DesktopServiceName::inference), hosting),
                                  std::make_shared<DesktopServiceConnection>(
                                      std::string(DesktopServiceName::recordings), hosting),
                                  std::make_shared<DesktopServiceConnection>(
                                      std::string(DesktopServiceName::cloud), hosting)};
    const auto routers = std::make_shared<Routers>();
    const auto events = std::make_shared<TransportAppEvents>(
        [routers](const std::string& event) { routers->tell(event); });
    const auto broker =
        std::make_shared<DesktopRelayInferenceBroker>(connectTo(connections.inference, events));
    TransportService::Parts parts{
        layout,
        keys,
        store,
        std::make_shared<ReplayLedgerOnUse>(layout.state / replayLedgerName),
        DesktopRelayOperationClient::make(connectTo(connections.inference, events), servicePatience,
                                          retryInterval),
        DesktopRelayOperationClient::make(connectTo(connections.recordings, events),
                                          servicePatience, retryInterval),
        ports(),
        {},
        [expiry](UtcMilliseconds expiresAt) { expiry->admitted(expiresAt); },
        std::make_shared<AvahiServiceAnnouncer>()};
    parts.events = events;
    parts.secrets = keyStore;
    parts.checkInClock = checkInReading;
    parts.deletion = deletionSeams();
    parts.pairingWindowLifetime = pairingWindowLifetime();
    parts.linkOutgoing = linkOutgoing();
    // A package checked once is not hashed again by a later program, whatever its folder's mode.
    InstalledModelPackage::keepChecks(InstalledModelPackage::keptChecksFolder(layout.state));
    parts.models = std::make_shared<TransportModelInstalls>(TransportModelInstalls::Parts{
        layout, installableCatalog(), std::make_shared<ModelHubFetcher>(ModelHubFetcher::current()),
        [routers](const std::string& event) { routers->tellInstall(event); },
        CompanionHost::primitives()});
    const auto transport = std::make_shared<TransportService>(std::move(parts));
    const DesktopChannelRouter::Services services{
        transport, broker,
        std::make_shared<DesktopRelayCloudService>(connectTo(connections.cloud, events)),
        std::make_shared<DesktopRelayRecordingsService>(connectTo(connections.recordings, events))};

    const auto held = std::make_shared<DesktopHeldConnections<DesktopRelayHost>>();
    const DesktopServiceHosting::OnConnection onConnection =
        [services, routers, held, transport](std::shared_ptr<DesktopRelayByteStream> stream,
                                             const std::string&) {
            const auto host = DesktopRelayHost::make(std::move(stream));
            held->hold(host);
            std::weak_ptr<DesktopRelayHost> weak = host;
            // A router per app connection; the app opens the sign-in page in its own browser.
            const auto router =
                DesktopChannelRouter::make(services, host, [weak](const std::string& address) {
                    if (const auto live = weak.lock()) live->openInRunnerBrowser(address);
                });
            routers->add(router);
            startRouter(host, router, transport, [held, weak] {
                if (const auto ended = weak.lock()) held->drop(ended);
            });
        };
    DesktopProgramServing::serve(
        name, "endpoint " + name + ".sock",
        [&] { return hosting->listen(name, DesktopServicePeers::served(name), onConnection); },
        DesktopServiceStartUp::watchStarter);
}

}  // namespace

int main(int argc, char** argv) {
    DesktopServiceStartUp::readCommandLine(program, argc, argv);
    ignoreBrokenPipes();
    DesktopServiceStartUp::attachLogFile(std::string(program), KAVRI_TEST_SEAMS);
    try {
        run();
    } catch (const std::exception& error) {
        KavriLog::error("host", std::string(program) + " cannot start", error);
    }
    endProcessNow(1);
}
