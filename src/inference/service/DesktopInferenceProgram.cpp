/*
 * Wires the inference program together. make builds one cloud transport over the given cloud calls
 * and shares it between the per-job stage runner and the broker's engines, so both reach the cloud
 * through the same client. begin clears what an earlier start left behind and warms the computer
 * score, and run owns the cloud connection and serves relay connections. Layout reads go through
 * readLayout, which turns a throwing layout into none with a warning, so a missing data folder
 * drops only the job line and install holders instead of stopping start-up. run calls make before
 * begin, since begin works on the built broker.
 */
#include "inference/service/DesktopInferenceProgram.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "backend/jobs/ComputerIdleGate.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "channels/relay/DesktopHeldConnections.hpp"
#include "channels/relay/DesktopOperationAnswers.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/RuntimeWorkspaces.hpp"
#include "inference/service/CloudTranscriptionClient.hpp"
#include "inference/service/DesktopRelayCloudCalls.hpp"
#include "logging/KavriLog.hpp"

namespace kavri::DesktopInferenceProgram {

namespace {

constexpr std::string_view programLogArea = "inference";

// The layout, or none when it does not read now.
std::optional<CompanionApplicationSupportLayout> readLayout(
    const DesktopInferenceJobs::Layout& layout) {
    // Any std::exception from the layout source becomes a warning and none; exceptions of other
    // types still propagate to the caller.
    try {
        return layout();
    } catch (const std::exception& error) {
        KavriLog::warning(programLogArea, "the data folder cannot be read", error);
    }
    return std::nullopt;
}

// The engine hosts of a state folder, built at the first engine's need.
DesktopTranscriptionEngines::Hosts hostsOf(const std::shared_ptr<DesktopEngineHosts>& engines,
                                           const std::filesystem::path& state) {
    // engines and state are captured by value so the hosts outlive this call; current(state) is
    // looked up on each engine request, not when the hosts are made, so building hosts alone
    // creates no engine.
    return [engines, state](std::string_view engine) { return engines->current(state)(engine); };
}

}  // namespace

Parts make(const Setting& setting, std::shared_ptr<CloudTranscriptionCalls> cloud) {
    const DesktopTranscriptionEngines::Transport transport =
        std::make_shared<CloudTranscriptionClient>(
            cloud, CloudTranscriptionClient::transcriptionReplySeconds);

    std::optional<std::filesystem::path> jobLine;
    if (const auto folders = readLayout(setting.layout)) {
        jobLine = PrivateBetaInferenceJobQueue::sharedJobLine(folders->state);
    }
    const auto idleGate =
        setting.busyProbe ? ComputerIdleGate::watching(setting.busyProbe) : nullptr;
    std::optional<ComputerJobsHeld> installs;
    // A separate read: when the layout fails, installs stays empty just as jobLine does, and each
    // failed read logs its own warning.
    if (const auto folders = readLayout(setting.layout)) {
        installs = ComputerJobsHeld::forModelsRoot(folders->models);
    }

    const auto engines = setting.engines;
    // The catalog is copied once into shared const storage, so every stage runner built per job
    // reads the same packages without copying the setting again.
    const auto catalog = std::make_shared<const DesktopCatalog>(setting.catalog);
    // Built anew for every job: a changed backend or a new package counts from the next job.
    DesktopInferenceJobs::Stages stages =
        [transport, engines, catalog](const CompanionApplicationSupportLayout& layout) {
            // Hosts are resolved for the state folder of the layout each job is given.
            return DesktopTranscriptionEngines::stageRunner(
                layout, transport, nullptr, hostsOf(engines, layout.state), *catalog);
        };
    // Key removal goes straight to the cloud calls, and the completion receives the cloud's own
    // flag unchanged.
    DesktopInferenceJobs::RemoveInheritedKey removeKey =
        [cloud](DesktopOperationHandling::Completion completion) {
            cloud->removeKey(std::move(completion));
        };
    auto jobs = DesktopInferenceJobs::make(setting.layout, setting.credentials, std::move(stages),
                                           std::move(removeKey), jobLine, idleGate, installs);

    // The broker has no layout at hand, so each engine request reads it again; when it cannot be
    // read, the engine gets an unassembled host instead of an exception.
    DesktopTranscriptionEngines::Hosts brokerHosts = [layout = setting.layout,
                                                      engines](std::string_view engine) {
        const auto folders = readLayout(layout);
        if (!folders) return LocalEngineHost::unassembled(engine);
        return engines->current(folders->state)(engine);
    };
    auto broker = std::make_shared<DesktopInferenceBrokerCalls>(
        setting.layout,
        DesktopInferenceBrokerCalls::desktopEngines(transport, std::move(brokerHosts), *catalog),
        jobs, setting.computerFacts);
    return {std::move(jobs), std::move(broker)};
}

void begin(const Parts& parts) {
    // Leftover engine programs are ended before their workspaces are removed.
    RuntimeChildren::shared().endLeftovers();
    // A workspace folder that cannot be read is only logged, so start-up continues.
    try {
        RuntimeWorkspaces::removeLeftovers(RuntimeWorkspaces::privateRoot());
    } catch (const std::exception& error) {
        KavriLog::warning(programLogArea, "the engines' workspace folder cannot be read", error);
    }
    // Warms the kept score for the app's first question; the answer is not needed here.
    parts.broker->computerScore(false, [](const std::optional<std::vector<std::uint8_t>>&) {});
}

void run(const std::shared_ptr<LinuxServiceHosting>& hosting, const Setting& setting,
         const DesktopProgramServing::WatchParent& watchParent) {
    // No connection is opened until a cloud step or a key removal needs one.
    const auto connection =
        std::make_shared<DesktopServiceConnection>(std::string(DesktopServiceName::cloud), hosting);
    // Each cloud operation asks the connection for its current client, so a replaced connection is
    // used from the next operation on.
    const auto cloud =
        std::make_shared<DesktopRelayCloudCalls>([connection] { return connection->current(); });
    const Parts parts = make(setting, cloud);
    // held is the strong owner of every relay host while its operations run.
    const auto held = std::make_shared<DesktopHeldConnections<DesktopRelayHost>>();
    begin(parts);

    const std::string name(program);
    const DesktopServiceHosting::OnConnection onConnection =
        [parts, held](std::shared_ptr<DesktopRelayByteStream> stream, const std::string&) {
            const auto host = DesktopRelayHost::make(std::move(stream));
            held->hold(host);
            // The end callback holds only a weak pointer, so it does not keep its own host alive;
            // if the host is already gone, nothing is dropped.
            std::weak_ptr<DesktopRelayHost> weak = host;
            DesktopOperationAnswers::start(host, parts.jobs, parts.broker, [held, weak] {
                if (const auto ended = weak.lock()) held->drop(ended);
            });
        };
    // The endpoint label is the program name plus ".sock", for example "endpoint
    // kavri-inference.sock".
    DesktopProgramServing::serve(
        name, "endpoint " + name + ".sock",
        [&] { return hosting->listen(name, DesktopServicePeers::served(name), onConnection); },
        watchParent);
}

}  // namespace kavri::DesktopInferenceProgram
