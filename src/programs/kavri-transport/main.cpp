// kavri-transport: the phone's pairing listener and operation link, and the app's backend
// channel. Start-up, in order: the log file "kavri-transport.log", the instance lock
// "kavri-transport.instance.lock" (a second copy ends with 1), the data folder's layout and the
// temporary files that killed writes of the program's state files left (the continuity record's
// go with the launch sweep); the
// installation guard, its token bound to this machine (a new installation, or one restored or
// copied to another computer, forgets the paired phone and its succession); the computer's
// P-256 keys, made once; the operation store on "SealedJobs", its continuity record in "State"
// and its expiry with a waker of its own, swept at launch; the relay connections to the
// inference, recordings and cloud programs with their operation clients, broker, cloud and
// recordings services; then the serve loop of the endpoint "kavri-transport.sock", one channel
// router per app connection. The phone listeners run from "startBackend" to "stopBackend" (the
// pairing listener only while a pairing window is open), each announced through the Avahi daemon
// while it runs.
//
// Test builds (KAVRI_TEST_SEAMS) log to standard error as well, and take the phone listeners'
// address and ports from KAVRI_TEST_PHONE_ADDRESS, KAVRI_TEST_PAIRING_PORT and
// KAVRI_TEST_LINK_PORT, and the boot's identity, which the operations' continuity compares, from
// KAVRI_TEST_BOOT_ID.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/host/SecureRandomEntropy.hpp"
#include "backend/jobs/PrivateBetaOperationExpiry.hpp"
#include "backend/jobs/WallClockWaking.hpp"
#include "backend/pairing/CompanionInstallationGuard.hpp"
#include "backend/pairing/CompanionMachineIdentity.hpp"
#include "backend/pairing/CompanionPhoneSuccession.hpp"
#include "backend/pairing/PersistentPairingReplayLedger.hpp"
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"
#include "channels/desktop/DesktopChannelRouter.hpp"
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
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/TransportService.hpp"

using namespace kavri;

namespace {

constexpr std::string_view program = DesktopServiceName::transport;
constexpr std::string_view replayLedgerName = "pairing-replay.v1.json";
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
        std::vector<std::shared_ptr<DesktopChannelRouter>> live;
        {
            MutexLock hold(lock_);
            for (const auto& weak : routers_) {
                if (auto router = weak.lock()) live.push_back(std::move(router));
            }
        }
        for (const auto& router : live) router->transportStateChanged(event);
    }

  private:
    Mutex lock_;
    std::vector<std::weak_ptr<DesktopChannelRouter>> routers_ GUARDED_BY(lock_);
};

struct Connections {
    std::shared_ptr<DesktopServiceConnection> inference;
    std::shared_ptr<DesktopServiceConnection> recordings;
    std::shared_ptr<DesktopServiceConnection> cloud;
};

DesktopRelayOperationClient::Connect connectTo(std::shared_ptr<DesktopServiceConnection> to) {
    return [to] { return to->current(); };
}

[[noreturn]] void run() {
    const std::string name(program);
    // Held for the program's life, before anything is touched: the installation check and the
    // launch sweep must never act under a running copy.
    const auto instance = DesktopServiceStartUp::holdInstance(name);
    const auto layout = DesktopServiceStartUp::layout();
    // Writes of this program's state files that a kill ended left their temporary files; none
    // runs now.
    for (const std::string_view file :
         {PairedPhoneFile::filename, replayLedgerName, CompanionPhoneSuccession::filename,
          CompanionInstallationGuard::markFileName}) {
        AtomicFileWriter::removeLeftovers(layout.state / file);
    }
    const auto secrets = std::make_shared<CompanionFileSecretStore>(
        CompanionFileSecretStore::standardFolder(layout.root));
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
    const auto keys = std::make_shared<TransportKeys>(TransportKeys::ensure(*secrets));

    const auto store = std::make_shared<PrivateBetaPersistentOperationStore>(layout.sealedJobs);
    const auto expiry = std::make_shared<PrivateBetaOperationExpiry>(
        store, std::make_shared<CompanionSystemClock>(), std::make_shared<ThreadWallClockWaking>(),
        std::make_shared<PrivateBetaOperationContinuity>(layout.state / continuityName,
                                                         bootIdentity()));
    expiry->sweepAtLaunch();

    const auto hosting = LinuxServiceHosting::standard();
    const Connections connections{std::make_shared<DesktopServiceConnection>(
                                      std::string(DesktopServiceName::inference), hosting),
                                  std::make_shared<DesktopServiceConnection>(
                                      std::string(DesktopServiceName::recordings), hosting),
                                  std::make_shared<DesktopServiceConnection>(
                                      std::string(DesktopServiceName::cloud), hosting)};
    const auto routers = std::make_shared<Routers>();
    const auto broker =
        std::make_shared<DesktopRelayInferenceBroker>(connectTo(connections.inference));
    const DesktopChannelRouter::Services services{
        std::make_shared<TransportService>(TransportService::Parts{
            layout, keys, store,
            std::make_shared<ReplayLedgerOnUse>(layout.state / replayLedgerName),
            DesktopRelayOperationClient::make(connectTo(connections.inference), servicePatience,
                                              retryInterval),
            DesktopRelayOperationClient::make(connectTo(connections.recordings), servicePatience,
                                              retryInterval),
            broker, ports(), [routers](const std::string& event) { routers->tell(event); },
            [expiry](UtcMilliseconds expiresAt) { expiry->admitted(expiresAt); },
            std::make_shared<AvahiServiceAnnouncer>()}),
        broker, std::make_shared<DesktopRelayCloudService>(connectTo(connections.cloud)),
        std::make_shared<DesktopRelayRecordingsService>(connectTo(connections.recordings))};

    const auto held = std::make_shared<DesktopHeldConnections<DesktopRelayHost>>();
    const DesktopServiceHosting::OnConnection onConnection =
        [services, routers, held](std::shared_ptr<DesktopRelayByteStream> stream,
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
            DesktopChannelRouter::start(host, router, [held, weak] {
                if (const auto ended = weak.lock()) held->drop(ended);
            });
        };
    DesktopProgramServing::serve(
        name, "endpoint " + name + ".sock",
        [&] { return hosting->listen(name, DesktopServicePeers::served(name), onConnection); },
        DesktopServiceStartUp::watchStarter);
}

}  // namespace

int main() {
    ignoreBrokenPipes();
    DesktopServiceStartUp::attachLogFile(std::string(program), KAVRI_TEST_SEAMS);
    try {
        run();
    } catch (const std::exception& error) {
        KavriLog::error("host", std::string(program) + " cannot start", error);
    }
    endProcessNow(1);
}
