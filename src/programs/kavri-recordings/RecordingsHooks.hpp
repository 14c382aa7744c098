#pragma once
// The recordings program's work inside the operation processor: keeping, replacing, deleting and
// fetching recordings in the recording store, answering the phone's pulls from the store and the
// shared settings, writing notes from a kept recording's latest transcript revision through the
// cloud notes rules, and giving this program's part of a problem report. Each hook runs on the
// thread that processes the operation (the program's one worker) and throws what the store, the
// settings or the seams throw.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"
#include "backend/recordings/PrivateBetaPersonSettingsStore.hpp"
#include "backend/recordings/RecordingStore.hpp"
#include "rules/notes/PhoneOutlineWriter.hpp"

namespace kavri {

class OpenRouterTranscriptionTransport;

struct RecordingsHookSeams {
    // The name of the copy the worker runs now, when one arrived.
    std::function<std::optional<std::string>()> arrivingName;
    // Hands the phone's OpenRouter key to the cloud program ("storeInheritedKey"); true when
    // kept.
    std::function<bool(const std::string& key)> storeKey;
    // Has the cloud program remove the inherited key; true when gone.
    std::function<bool()> removeKey;
    // The key the cloud program uses ("keyInUse"), if any.
    std::function<std::optional<std::string>()> keyInUse;
    // Carries the notes requests to the cloud service; absent: the notes stage fails as not
    // offered here.
    std::shared_ptr<OpenRouterTranscriptionTransport> notes;
    // Told after every change of the kept recordings.
    std::function<void()> changed;
};

class RecordingsHooks {
  public:
    // store and settings must outlive the hooks; state is the "State" folder.
    RecordingsHooks(RecordingStore& store, PrivateBetaPersonSettingsStore& settings,
                    std::filesystem::path state, std::string outboxID, RecordingsHookSeams seams);

    // The processor's hooks, each calling into this object.
    PrivateBetaOperationHooks hooks();

    // The pull's answer: the phone's person settings and output formats merged and its
    // OpenRouter settings applied, then every kept recording with its record digest, no
    // computer-side changes, complete, and the settings and formats to send back. Formats that
    // cannot be kept are logged and the stored ones answered; the rest of the pull goes on.
    PrivateBetaRecordingPullAnswer pull(const PrivateBetaRecordingPull& pull);
    // The first answer of a fetch (record and chunk list), or the next run of at most 128
    // chunks from the fetch's first chunk.
    PrivateBetaRecordingFetchPart fetch(const std::string& recordingID,
                                        const PrivateBetaRecordingFetch& fetch) const;
    // Notes for a kept recording in the run's format, written by the phone notes writer with
    // the cloud notes rules (the run's model) from the record's latest transcript revision.
    // Throws the cloud's OpenRouterTranscriptionError as it came (its code is the phone's
    // failure code), PrivateBetaOperationError::invalidValue when the recording, its transcript
    // or the transcript's lines are missing or unreadable, KavriRulesError for a refused
    // request, and what the notes rules throw otherwise.
    PrivateBetaWrittenOutline writeOutline(
        const std::string& recordingID, const OutlineRun& run,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) const;
    PrivateBetaProblemReportPart problemReport(const PrivateBetaAnalysisManifest& manifest,
                                               std::chrono::system_clock::time_point now) const;

  private:
    // Merges the phone's formats into the stored ones; a failure is logged, never thrown.
    void mergeOutputFormats(const OutputFormatsRecord& phones);
    // The record's latest transcript revision as notes lines; none when it has no revision.
    std::optional<PhoneOutlineTranscript> latestTranscript(const std::string& recordingID) const;

    RecordingStore& store_;
    PrivateBetaPersonSettingsStore& settings_;
    std::filesystem::path state_;
    std::string outboxID_;
    RecordingsHookSeams seams_;
};

}  // namespace kavri
