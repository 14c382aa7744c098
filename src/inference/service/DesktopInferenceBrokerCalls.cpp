/*
 * Implements the broker's calls. Listing, choosing and scoring are each posted as one task on a
 * DelayedScheduler, either the broker's own or a given one. Every task captures the shared Parts
 * by value, so queued work keeps the layout, engines source, jobs, facts source and clock alive
 * even if the broker goes first. Each task reads the layout and builds its engines anew, and it
 * catches std::exception so that it still replies: nothing, or false for a choice. Recording state
 * skips the queue and goes straight to the jobs.
 */
#include "inference/service/DesktopInferenceBrokerCalls.hpp"
#include "channels/relay/DesktopOperationHandling.hpp"

#include <utility>

#include "backend/host/PersonDataDeletionMark.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/KeptComputerScore.hpp"
#include "backend/models/KeptGpuEngines.hpp"
#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/RouteSpeeds.hpp"
#include "backend/models/TranscriptionBackendSnapshot.hpp"
#include "inference/engines/DesktopTranscriptionEngines.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {
namespace {

// Prefix of every line this file logs; the lines read as "inference: ...".
constexpr std::string_view brokerLogArea = "inference";

using Bytes = std::vector<std::uint8_t>;

// The outline model package found among the layout's models, if there is one. Both listing and
// choosing pass it on.
std::optional<InstalledModelPackage> outlineModel(const CompanionApplicationSupportLayout& layout) {
    return DesktopTranscriptionEngines::outlineModel(layout.models);
}

}  // namespace

// What every call reads; shared with the queued work, which may outlive the broker.
struct DesktopInferenceBrokerCalls::Parts {
    // Called first in every task. A throw here fails that call with its error or warning line.
    Layout layout;
    EnginesSource engines;
    // Null in a program that runs no phone jobs; setRecordingActive then does nothing.
    std::shared_ptr<DesktopInferenceJobs> jobs;
    // Empty when the program cannot score; computerScore then replies nothing without queueing.
    ComputerScoreKeeper::FactsSource computerFacts;
    Clock now;
};

// Parts is built once and shared read-only. ownQueue_ is made only when no queue is given, and
// queue_ binds to whichever queue applies. This works because ownQueue_ is declared, and so
// initialized, before queue_.
DesktopInferenceBrokerCalls::DesktopInferenceBrokerCalls(
    Layout layout, EnginesSource engines, std::shared_ptr<DesktopInferenceJobs> jobs,
    ComputerScoreKeeper::FactsSource computerFacts, Clock now, DelayedScheduler* queue)
    : parts_(std::make_shared<const Parts>(Parts{std::move(layout), std::move(engines),
                                                 std::move(jobs), std::move(computerFacts),
                                                 std::move(now)})),
      ownQueue_(queue ? nullptr : std::make_unique<DelayedScheduler>(queueLabel)),
      queue_(queue ? *queue : *ownQueue_) {}

DesktopInferenceBrokerCalls::EnginesSource DesktopInferenceBrokerCalls::desktopEngines(
    DesktopTranscriptionEngines::Transport cloud, DesktopTranscriptionEngines::Hosts hosts,
    const DesktopCatalog& catalog) {
    // The catalog is copied into a shared_ptr. The returned source then owns it and its copies
    // share it, so the caller's catalog need not outlive the source.
    return [cloud = std::move(cloud), hosts = std::move(hosts),
            catalog = std::make_shared<const DesktopCatalog>(catalog)](
               const CompanionApplicationSupportLayout& layout) {
        // A stage runner is built anew for every call from the layout it is given. The same
        // transport fills both cloud parameters.
        const auto stages =
            DesktopTranscriptionEngines::stageRunner(layout, cloud, cloud, hosts, *catalog);
        return Engines{stages.engines(), stages.speakers(), stages.outlines()};
    };
}

// Delegates with desktopEngines' default built-in catalog, the system clock and a worker thread of
// the broker's own.
DesktopInferenceBrokerCalls::DesktopInferenceBrokerCalls(
    Layout layout, DesktopTranscriptionEngines::Transport cloud,
    std::shared_ptr<DesktopInferenceJobs> jobs, DesktopTranscriptionEngines::Hosts hosts,
    ComputerScoreKeeper::FactsSource computerFacts)
    : DesktopInferenceBrokerCalls(std::move(layout),
                                  desktopEngines(std::move(cloud), std::move(hosts)),
                                  std::move(jobs), std::move(computerFacts)) {}

void DesktopInferenceBrokerCalls::transcriptionBackends(DocumentReply reply) {
    // An empty delay posts the task to run next in call order.
    queue_.after({}, [parts = parts_, reply = std::move(reply)] {
        // Stays empty if any step throws, so reply runs once, with either the encoded snapshot or
        // nothing.
        std::optional<Bytes> document;
        try {
            const auto layout = parts->layout();
            const auto engines = parts->engines(layout);
            // The stored active choice for the transcription stage, kept in the state folder.
            const ActiveBackendStore store(layout.state, EngineStage::transcription);
            // Joins the registry, the stored choice and the speaker and outline engines with the
            // kept computer score, GPU engines, model choices and route speeds. Each of these is
            // read from the state folder on this call.
            const auto snapshot = TranscriptionBackendSnapshot::current(
                engines.registry, store, engines.speakers, outlineModel(layout), engines.outlines,
                KeptComputerScore::read(layout.state), KeptGpuEngines::read(layout.state),
                KeptModelChoices::read(layout.state), RouteSpeeds::read(layout.state));
            document = DesktopOperationHandling::bytesOf(snapshot.encode());
        } catch (const std::exception& error) {
            KavriLog::error(brokerLogArea, "the backends could not be listed", error);
        }
        reply(std::move(document));
    });
}

void DesktopInferenceBrokerCalls::selectTranscriptionBackend(const std::string& backendID,
                                                             FlagReply reply) {
    // backendID is copied into the task, since the caller's string may be gone by the time the
    // task runs.
    queue_.after({}, [parts = parts_, backendID, reply = std::move(reply)] {
        try {
            const auto layout = parts->layout();
            // Checked before any engine is built. refuses logs its own line, of the form "backend
            // <id> is not kept while a deletion...".
            if (PersonDataDeletionMark(layout.root)
                    .refuses(brokerLogArea, "backend " + backendID + " is")) {
                reply(false);
                return;
            }
            const auto engines = parts->engines(layout);
            const ActiveBackendStore store(layout.state, EngineStage::transcription);
            // An id the registry does not offer makes this throw, which lands in the warning
            // branch and answers false (the tests show this with "local:nothing"). On success the
            // choice is written through the store into the state folder.
            TranscriptionBackendSnapshot::select(backendID, engines.registry, store,
                                                 engines.speakers, outlineModel(layout),
                                                 engines.outlines, parts->now());
        } catch (const std::exception& error) {
            KavriLog::warning(brokerLogArea, "backend " + backendID + " refused", error);
            reply(false);
            return;
        }
        // Sits outside the try, so an exception thrown by the reply itself is not turned into a
        // second reply of false.
        KavriLog::info(brokerLogArea, "backend " + backendID + " chosen");
        reply(true);
    });
}

void DesktopInferenceBrokerCalls::setRecordingActive(bool active) {
    // Runs on the caller's thread without the queue, so the jobs learn of a recording even while
    // listing or scoring tasks wait.
    if (parts_->jobs) parts_->jobs->setRecordingActive(active);
}

void DesktopInferenceBrokerCalls::computerScore(bool check, DocumentReply reply) {
    // Replies on the caller's thread and queues nothing.
    if (!parts_->computerFacts) {
        reply(std::nullopt);
        return;
    }
    queue_.after({}, [parts = parts_, check, reply = std::move(reply)] {
        std::optional<Bytes> document;
        try {
            const auto layout = parts->layout();
            // Checked before ComputerScoreKeeper is made. While a deletion is unfinished, no facts
            // are gathered and no score file is written.
            if (PersonDataDeletionMark(layout.root)
                    .refuses(brokerLogArea, "the computer score is")) {
                reply(std::nullopt);
                return;
            }
            // A keeper over the state folder, the facts source and the clock. current(check) gives
            // the score document, whose text bytesOf turns into reply bytes.
            document = DesktopOperationHandling::bytesOf(
                ComputerScoreKeeper(layout.state, parts->computerFacts, parts->now).current(check));
        } catch (const std::exception& error) {
            KavriLog::error(brokerLogArea, "the computer score could not be read", error);
        }
        reply(std::move(document));
    });
}

}  // namespace kavri
