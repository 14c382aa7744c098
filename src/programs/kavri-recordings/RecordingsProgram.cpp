#include "programs/kavri-recordings/RecordingsProgram.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "backend/host/FileSecurity.hpp"
#include "backend/recordings/PrivateBetaPersonSettingsStore.hpp"
#include "backend/recordings/RecordingStore.hpp"
#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopHeldConnections.hpp"
#include "channels/relay/DesktopRecordingsPeers.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "inference/service/CloudTranscriptionClient.hpp"
#include "inference/service/DesktopRelayCloudCalls.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/LowerHex.hpp"
#include "programs/kavri-recordings/RecordingsAppCalls.hpp"
#include "programs/kavri-recordings/RecordingsHooks.hpp"

namespace kavri::RecordingsProgram {

namespace {

constexpr std::string_view area = "recordings";

// The routers of the live connections, told of every change of the kept recordings.
class Listeners {
  public:
    void hold(const std::shared_ptr<DesktopChannelRouter>& router) { routers_.hold(router); }
    void drop(const std::shared_ptr<DesktopChannelRouter>& router) { routers_.drop(router); }
    void changed() {
        for (const auto& router : routers_.all()) router->recordingsChanged(std::nullopt);
    }

  private:
    DesktopHeldConnections<DesktopChannelRouter> routers_;
};

// What lives as long as the program.
struct Parts {
    std::shared_ptr<RecordingStore> store;
    std::shared_ptr<PrivateBetaPersonSettingsStore> settings;
    std::shared_ptr<Listeners> listeners;
    std::shared_ptr<RecordingsHooks> hooks;
    std::shared_ptr<RecordingsOperations> operations;
    std::shared_ptr<RecordingsAppCalls> appCalls;
};

#if KAVRI_TEST_SEAMS
// With KAVRI_TEST_HOLD_COPY=1, a copy stops for good before its second piece, after the log
// line "a copy is held after its first piece", so that a test can kill the program mid-stream.
// Set to a file's absolute path, only a copy that begins while that file exists is held (the
// copy run again after the program's restart then goes through). With KAVRI_TEST_COPY_GATE set
// to a file's absolute path, a copy waits before its second piece, after the log line "a copy
// waits at its gate", until that file exists (a minute at most), then goes on.
class HeldAudio final : public StageAudioSource {
  public:
    HeldAudio(StageAudioSource& audio, std::optional<std::filesystem::path> gate)
        : audio_(audio), gate_(std::move(gate)) {}
    std::int64_t pieceCount() const override { return audio_.pieceCount(); }
    std::int64_t frameCount() const override { return audio_.frameCount(); }
    std::vector<std::uint8_t> read(std::int64_t index) override {
        if (index == 1 && gate_) {
            KavriLog::info(area, "a copy waits at its gate");
            // Another process opens the gate: its file is looked for now and then.
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!std::filesystem::exists(*gate_) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (index == 1) {
            KavriLog::info(area, "a copy is held after its first piece");
            for (;;) ::pause();
        }
        return audio_.read(index);
    }

  private:
    StageAudioSource& audio_;
    const std::optional<std::filesystem::path> gate_;
};

// The absolute path an environment variable names, if it names one.
std::optional<std::string> absolutePathOf(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

PrivateBetaOperationHooks withTestSeams(PrivateBetaOperationHooks hooks) {
    if (const auto gate = absolutePathOf("KAVRI_TEST_COPY_GATE")) {
        hooks.copyRecording = [copy = hooks.copyRecording, gate = *gate](
                                  const PrivateBetaRecordingRecord& record,
                                  StageAudioSource& audio) {
            HeldAudio held(audio, gate);
            copy(record, held);
        };
        return hooks;
    }
    const char* hold = std::getenv("KAVRI_TEST_HOLD_COPY");
    if (hold == nullptr) return hooks;
    const std::string named(hold);
    if (named != "1" && !named.starts_with('/')) return hooks;
    hooks.copyRecording = [copy = hooks.copyRecording, named](
                              const PrivateBetaRecordingRecord& record, StageAudioSource& audio) {
        if (named != "1" && !std::filesystem::exists(named)) return copy(record, audio);
        HeldAudio held(audio, std::nullopt);
        copy(record, held);
    };
    return hooks;
}
#else
PrivateBetaOperationHooks withTestSeams(PrivateBetaOperationHooks hooks) {
    return hooks;
}
#endif

}  // namespace

std::string outboxID(const std::filesystem::path& state) {
    const auto file = state / std::string(outboxFileName);
    const auto read = [&] { return WholeFile::read(file, 64, WholeFile::Longer::refuse); };
    if (auto kept = read(); kept && isLowerHex(*kept, 32)) return *kept;
    const auto fresh = secureRandomBytes(16);
    const std::string made = lowerHex(fresh.data(), fresh.size());
    if (!FileSecurity::placeOwnerOnlyOnce(made, file)) {
        // Another start placed one first, or a broken file stands there: replace the latter.
        if (auto kept = read(); kept && isLowerHex(*kept, 32)) return *kept;
        FileSecurity::writeOwnerOnly(made, file);
    }
    return made;
}

void run(const std::shared_ptr<LinuxServiceHosting>& hosting,
         const CompanionApplicationSupportLayout& layout,
         RecordingsOperations::CredentialsSource credentials,
         const DesktopProgramServing::WatchParent& watchParent) {
    Parts parts;
    parts.store = std::make_shared<RecordingStore>(layout.recordings);
    try {
        parts.store->removeLeftovers();
    } catch (const std::exception& error) {
        KavriLog::warning(area, "the recordings' leftovers cannot be removed", error);
    }
    parts.settings = std::make_shared<PrivateBetaPersonSettingsStore>(
        layout.state, [] { return std::chrono::system_clock::now(); });
    parts.listeners = std::make_shared<Listeners>();

    // No connection is opened until a pull, a notes request or a key removal needs one.
    const auto connection =
        std::make_shared<DesktopServiceConnection>(std::string(DesktopServiceName::cloud), hosting);
    const auto cloud =
        std::make_shared<DesktopRelayCloudCalls>([connection] { return connection->current(); });
    std::weak_ptr<RecordingsOperations> running;
    RecordingsHookSeams seams{
        .arrivingName = [&running]() -> std::optional<std::string> {
            const auto operations = running.lock();
            return operations ? operations->runningCopyName() : std::nullopt;
        },
        .storeKey = [cloud](const std::string& key) { return cloud->storeKeyNow(key); },
        .removeKey = [cloud] { return cloud->removeKeyNow(); },
        .keyInUse = [cloud] { return cloud->keyInUseNow(); },
        .notes = std::make_shared<CloudTranscriptionClient>(
            cloud, CloudTranscriptionClient::notesReplySeconds),
        .changed = [listeners = parts.listeners] { listeners->changed(); },
    };
    parts.hooks = std::make_shared<RecordingsHooks>(*parts.store, *parts.settings, layout.state,
                                                    outboxID(layout.state), std::move(seams));
    parts.operations = std::make_shared<RecordingsOperations>(
        layout.sealedJobs, layout.state, std::move(credentials),
        withTestSeams(parts.hooks->hooks()), [cloud] { return cloud->removeKeyNow(); });
    running = parts.operations;
    parts.appCalls = std::make_shared<RecordingsAppCalls>(
        *parts.store, layout.state, PersonDataDeletionMark(layout.root),
        [listeners = parts.listeners] { listeners->changed(); });

    const auto held = std::make_shared<DesktopHeldConnections<DesktopRelayHost>>();
    const std::string name(program);
    const DesktopServiceHosting::OnConnection onConnection =
        [parts, held](std::shared_ptr<DesktopRelayByteStream> stream, std::string peer) {
            const auto host = DesktopRelayHost::make(std::move(stream));
            const auto router = DesktopChannelRouter::make(parts.appCalls, host);
            held->hold(host);
            parts.listeners->hold(router);
            std::weak_ptr<DesktopRelayHost> weakHost = host;
            std::weak_ptr<DesktopChannelRouter> weakRouter = router;
            DesktopRecordingsPeers::start(
                host, router, parts.operations, std::move(peer),
                [held, listeners = parts.listeners, weakHost, weakRouter] {
                    if (const auto ended = weakRouter.lock()) listeners->drop(ended);
                    if (const auto ended = weakHost.lock()) held->drop(ended);
                });
        };
    DesktopProgramServing::serve(
        name, "endpoint " + name + ".sock",
        [&] { return hosting->listen(name, DesktopServicePeers::served(name), onConnection); },
        watchParent);
}

}  // namespace kavri::RecordingsProgram
