#pragma once
// Turns one stored, completely received sealed operation into its sealed, signed answer: reads
// and checks the manifest, gives back a valid stored result when there is one, else admits the
// request against the pairing trust, unwraps the request key, runs the stage the request names,
// seals the stage's plaintext under the request key into a result record signed with the
// computer's record-signing key, and places it once as "result.sealed" (after the request's
// tombstone, so the phone never receives two results of one request).
//
// The transcription and speaker stages run through the stage runner; the recording, notes and
// problem-report stages only through hooks that whoever builds the processor supplies. Unchanged
// after construction and holds no state between calls; process blocks its calling thread and
// takes no lock, so calls for different operations may run on different threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/jobs/PrivateBetaInferenceUpdate.hpp"
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/jobs/PrivateBetaStagePlaintexts.hpp"
#include "backend/jobs/PrivateBetaWorkerResultDescriptor.hpp"
#include "backend/models/EngineProgress.hpp"
#include "backend/models/LocalStageRunner.hpp"
#include "backend/models/StageAudioSource.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaPairKeyDeriving.hpp"
#include "backend/protocol/PrivateBetaRecordSigning.hpp"
#include "backend/recordings/PrivateBetaProblemReportPart.hpp"
#include "backend/recordings/PrivateBetaRecordingChanges.hpp"
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"
#include "backend/recordings/PrivateBetaRecordingPull.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

// What the pull hook answers: the recording changes of one pull, without the envelope.
struct PrivateBetaRecordingPullAnswer {
    std::string backendName;
    std::string outboxID;
    std::vector<PrivateBetaRecordingChange> changes;
    bool complete = false;
    std::vector<PrivateBetaBackendRecording> backendRecordings;
    std::int64_t proposalsDecidedThrough = 0;
    std::vector<std::int64_t> proposalReviews;
    PrivateBetaComputerState computerState;
    std::optional<PrivateBetaOpenRouterSettings> openRouter;
    PrivateBetaPersonSettings personSettings;
    std::optional<OutputFormatsRecord> outputFormats;
};

// The work of the recordings program; an empty function is an absent hook. Each may throw, and
// its error fails the job unchanged. They run on the thread that calls process.
struct PrivateBetaOperationHooks {
    // Keeps a recording copied from the phone, reading its audio in order.
    std::function<void(const PrivateBetaRecordingRecord&, StageAudioSource&)> copyRecording;
    // Replaces the record of a kept recording.
    std::function<void(const PrivateBetaRecordingRecord&)> updateRecording;
    // Deletes a kept recording by its identifier.
    std::function<void(const std::string&)> deleteRecording;
    std::function<PrivateBetaRecordingPullAnswer(const PrivateBetaRecordingPull&)> pullChanges;
    // A kept recording's record, or a run of its audio chunks.
    std::function<PrivateBetaRecordingFetchPart(const std::string&,
                                                const PrivateBetaRecordingFetch&)>
        fetchRecording;
    std::function<PrivateBetaWrittenOutline(const std::string&, const OutlineRun&,
                                            const std::shared_ptr<TranscriptionCancellation>&)>
        writeOutline;
    // The computer's part of a problem report, given the manifest and the creation time.
    std::function<PrivateBetaProblemReportPart(const PrivateBetaAnalysisManifest&,
                                               std::chrono::system_clock::time_point)>
        problemReport;
};

class PrivateBetaOperationInferenceProcessor {
  public:
    static constexpr std::string_view resultFileName = "result.sealed";

    using LinesCallback = std::function<void(const PrivateBetaSealedLines&)>;

    // Keeps the arguments as given; neither seam may be null. The descriptor's folder must lie
    // in an operation store's root.
    PrivateBetaOperationInferenceProcessor(
        std::shared_ptr<const PrivateBetaPairKeyDeriving> pairKeyDeriver, LocalStageRunner stages,
        std::shared_ptr<const PrivateBetaRecordSigning> recordSigner,
        PrivateBetaOperationHooks hooks = {});
    // Builds the stage runner from the transcription engines and the active backends, with the
    // speaker engine when there is one and no notes engines.
    PrivateBetaOperationInferenceProcessor(
        std::shared_ptr<const PrivateBetaPairKeyDeriving> pairKeyDeriver,
        EngineRegistry<TranscriptionEngine> engines, ActiveBackendStore activeBackend,
        std::shared_ptr<const PrivateBetaRecordSigning> recordSigner,
        const std::shared_ptr<SpeakerIdentificationEngine>& speakerEngine,
        PrivateBetaOperationHooks hooks = {});

    // The sealed answer of the operation, or the one stored before. now is cut to whole
    // milliseconds and stays fixed for the whole call. progress is called only from the
    // transcription and speaker stages, lines only from the transcription stage, both only
    // while the call lasts. Throws PrivateBetaOperationError (invalidValue, cryptographicFailure),
    // StoredResultUnreadable, CompanionBackendError::backendUnavailable (a problem report without
    // its hook), or what the trust, the seams, the stage runner, the hooks or the files throw.
    PrivateBetaWorkerResultDescriptor process(
        const PrivateBetaCompletedOperationDescriptor& descriptor,
        const PrivateBetaOperationalTrust& trust, std::chrono::system_clock::time_point now,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress, const LinesCallback& lines) const;

    // The name of a recording copy arriving from the phone, opened under the operation's request
    // key after the trust admits the request at now. Throws as opening the request key does,
    // and PrivateBetaOperationError for a name that does not open or read.
    static std::string openCopyName(const PrivateBetaAnalysisManifest& manifest,
                                    const PrivateBetaOperationalTrust& trust,
                                    const PrivateBetaPairKeyDeriving& pairKeyDeriver,
                                    std::int64_t sequence, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::chrono::system_clock::time_point now);

    // The request key of the manifest, unwrapped for the pairing after the trust admits the
    // request at now. Throws the trust's and the deriver's refusals, cryptographicFailure when
    // the wrapped key does not open, invalidValue for a key of another length.
    static SecretBytes openRequestKey(const PrivateBetaAnalysisManifest& manifest,
                                      const PrivateBetaOperationalTrust& trust,
                                      const PrivateBetaPairKeyDeriving& pairKeyDeriver,
                                      std::chrono::system_clock::time_point now);

  private:
    struct Call;

    std::string runStage(Call& call) const;
    std::string transcribe(Call& call) const;
    std::string identifySpeakers(Call& call) const;
    std::string hookStage(Call& call) const;
    std::string answerHookStage(Call& call) const;
    std::string fetchRecording(Call& call) const;
    // The opened recording record of the operation; invalidValue before the request key is open.
    SecretBytes openRecord(const Call& call) const;
    void openAudio(Call& call) const;
    PrivateBetaWorkerResultDescriptor seal(const Call& call, const std::string& plaintext) const;

    std::shared_ptr<const PrivateBetaPairKeyDeriving> pairKeyDeriver_;
    LocalStageRunner stages_;
    std::shared_ptr<const PrivateBetaRecordSigning> recordSigner_;
    PrivateBetaOperationHooks hooks_;
};

}  // namespace kavri
