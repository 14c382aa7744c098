#pragma once
// The inference program's broker: the desktop app's four questions on the broker channel. It
// lists the transcription backends, makes one of them active, forwards the app's recording
// state to the phone jobs at once, and reads or measures the computer score. Listing, choosing
// and scoring run one call at a time, in the order of the calls, on the broker's one worker
// thread; each builds its engines and reads its files anew from the layout. Replies come from
// that thread (computerScore without a facts source replies nothing at once, on the caller).
// No operation throws; failures reply nothing (or false for a choice) and log one line. While a
// deletion of the person's data is unfinished (PersonDataDeletionMark) no choice and no score is
// kept: a choice answers false and a score nothing, each with its line.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/models/ActiveBackendStore.hpp"
#include "backend/models/EngineRegistry.hpp"
#include "backend/models/OutlineGenerationEngine.hpp"
#include "backend/models/SpeakerIdentificationEngine.hpp"
#include "backend/models/TranscriptionEngine.hpp"
#include "channels/relay/DelayedScheduler.hpp"
#include "channels/relay/DesktopInferenceBroker.hpp"
#include "inference/engines/DesktopTranscriptionEngines.hpp"
#include "inference/score/ComputerScoreKeeper.hpp"
#include "inference/service/DesktopInferenceJobs.hpp"

namespace kavri {

class DesktopInferenceBrokerCalls final : public DesktopInferenceBroker {
  public:
    // The worker thread's name (Linux keeps 15 bytes of it).
    static constexpr const char* queueLabel = "dk.ulvmarkhaven.kavri.desktop.inference.broker";

    // The engines of one call, built from the layout's models and state folders: the
    // transcription registry (scoring from the kept computer score), the speaker engines and
    // the notes engines.
    struct Engines {
        EngineRegistry<TranscriptionEngine> registry;
        std::optional<StageEngines<SpeakerIdentificationEngine>> speakers;
        std::optional<StageEngines<OutlineGenerationEngine>> outlines;
    };
    using Layout = DesktopInferenceJobs::Layout;
    // May throw; the call then fails.
    using EnginesSource = std::function<Engines(const CompanionApplicationSupportLayout&)>;
    using Clock = ComputerScoreKeeper::Clock;

    // The engines the program runs: the desktop engine registry's stages over the layout and
    // the catalog's packages, the cloud engines through cloud and the local ones through hosts.
    static EnginesSource desktopEngines(DesktopTranscriptionEngines::Transport cloud,
                                        DesktopTranscriptionEngines::Hosts hosts,
                                        const DesktopCatalog& catalog = DesktopCatalog::builtIn());

    // The program's broker: desktopEngines(cloud, hosts) as its engines, its own worker thread.
    DesktopInferenceBrokerCalls(Layout layout, DesktopTranscriptionEngines::Transport cloud,
                                std::shared_ptr<DesktopInferenceJobs> jobs,
                                DesktopTranscriptionEngines::Hosts hosts,
                                ComputerScoreKeeper::FactsSource computerFacts);

    // jobs: none in a program that runs no phone jobs; computerFacts: empty when the program
    // cannot score. The calls run on a worker thread of the broker's own, or on queue when one
    // is given (tests give one on virtual time); a given queue must outlive the broker's calls.
    DesktopInferenceBrokerCalls(
        Layout layout, EnginesSource engines, std::shared_ptr<DesktopInferenceJobs> jobs,
        ComputerScoreKeeper::FactsSource computerFacts,
        Clock now = [] { return std::chrono::system_clock::now(); },
        DelayedScheduler* queue = nullptr);

    void transcriptionBackends(DocumentReply reply) override;
    void selectTranscriptionBackend(const std::string& backendID, FlagReply reply) override;
    void setRecordingActive(bool active) override;
    void computerScore(bool check, DocumentReply reply) override;

  private:
    struct Parts;

    std::shared_ptr<const Parts> parts_;
    std::unique_ptr<DelayedScheduler> ownQueue_;
    DelayedScheduler& queue_;
};

}  // namespace kavri
