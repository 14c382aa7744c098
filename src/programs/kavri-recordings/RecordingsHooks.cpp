/*
 * Supplies the recordings program's side of the operation processor: hooks() hands out a table of
 * lambdas that each capture this and forward to the recording store, the settings store or a
 * member function, so this object must outlive that table. A pull merges the phone's settings,
 * formats and OpenRouter settings first, then answers with every kept recording and the merged
 * settings read back. A fetch answers first with the record and chunk list, then with runs of
 * chunks read lazily from the store. Writing notes parses the stored record's latest transcript
 * revision, runs the phone notes writer over a cloud engine, and catches the engine's own error so
 * it can be thrown again. The problem report reads the lock files beside the job line in the
 * "State" folder.
 */
#include "programs/kavri-recordings/RecordingsHooks.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionDeviceName.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "inference/engines/OpenRouterEngines.hpp"
#include "logging/KavriLog.hpp"
#include "logging/KavriReportFacts.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonReader.hpp"
#include "rules/notes/OutlineTranscript.hpp"

namespace kavri {

namespace {

// Passed to the problem report as the name of the program giving this part.
constexpr std::string_view programName = "kavri-recordings";
constexpr std::string_view notesLogArea = "notes";
constexpr std::string_view settingsLogArea = "settings";
// A kept record nests its transcript's segments a few levels deep; far less than this.
constexpr std::size_t recordReadingDepth = 64;

// The one language of a revision's language runs; none when it names none or several.
std::optional<std::string> soleLanguage(const Json& revision) {
    // Stays empty until a run names a language, so an empty runs array also gives none.
    std::optional<std::string> language;
    const Json* runs = member(revision, "languageRuns");
    // For example, runs naming "en" and "en" give "en"; "en" then "de" give none; a run whose
    // language is missing or not a string gives none.
    if (runs == nullptr || !runs->is_array()) return std::nullopt;
    for (const auto& run : *runs) {
        const Json* named = member(run, "language");
        if (named == nullptr || !named->is_string()) return std::nullopt;
        // A run repeating the language already seen is accepted; only a different one ends the
        // search with none.
        if (language && *language != named->get<std::string>()) return std::nullopt;
        language = named->get<std::string>();
    }
    return language;
}

// Joins the writer's kept outline with the engine's provenance, which the writer's result does not
// carry; the outline text goes through OutlineTranscript::stored before it is sent.
PrivateBetaWrittenOutline writtenOf(const PhoneOutlineKept& kept,
                                    const OutlineProvenance& provenance) {
    return PrivateBetaWrittenOutline{kept.transcriptRevisionId,
                                     kept.backendId,
                                     provenance.engineRevision,
                                     provenance.modelSHA256,
                                     kept.format,
                                     kept.promptSha256,
                                     kept.speakersRevisionId,
                                     kept.speakersSha256,
                                     kept.promptVersion,
                                     std::string(provenance.sampling()),
                                     OutlineTranscript::stored(kept.outline)};
}

}  // namespace

// store and settings are kept as references, not owned.
RecordingsHooks::RecordingsHooks(RecordingStore& store, PrivateBetaPersonSettingsStore& settings,
                                 std::filesystem::path state, std::string outboxID,
                                 RecordingsHookSeams seams)
    : store_(store),
      settings_(settings),
      state_(std::move(state)),
      outboxID_(std::move(outboxID)),
      seams_(std::move(seams)) {}

PrivateBetaOperationHooks RecordingsHooks::hooks() {
    PrivateBetaOperationHooks hooks;
    // A copy takes the arriving name from the seam when that seam is set; with no seam or no name
    // the store gets none.
    hooks.copyRecording = [this](const PrivateBetaRecordingRecord& record,
                                 StageAudioSource& audio) {
        const auto name = seams_.arrivingName ? seams_.arrivingName() : std::nullopt;
        store_.copy(record.recordingID(), record.plaintext(), audio, name);
        if (seams_.changed) seams_.changed();
    };
    hooks.updateRecording = [this](const PrivateBetaRecordingRecord& record) {
        store_.updateRecord(record.recordingID(), record.plaintext());
        if (seams_.changed) seams_.changed();
    };
    // remove's result decides whether listeners hear of a change, so deleting a recording already
    // gone stays silent.
    hooks.deleteRecording = [this](const std::string& recordingID) {
        // A delete that runs again finds nothing left, which is what it asked for.
        if (store_.remove(recordingID) && seams_.changed) seams_.changed();
    };
    hooks.pullChanges = [this](const PrivateBetaRecordingPull& asked) { return pull(asked); };
    hooks.fetchRecording = [this](const std::string& recordingID,
                                  const PrivateBetaRecordingFetch& asked) {
        return fetch(recordingID, asked);
    };
    // Without a notes transport the writeOutline hook is left unset in the returned table.
    if (seams_.notes) {
        hooks.writeOutline = [this](
                                 const std::string& recordingID, const OutlineRun& run,
                                 const std::shared_ptr<TranscriptionCancellation>& cancellation) {
            return writeOutline(recordingID, run, cancellation);
        };
    }
    hooks.problemReport = [this](const PrivateBetaAnalysisManifest& manifest,
                                 std::chrono::system_clock::time_point now) {
        return problemReport(manifest, now);
    };
    return hooks;
}

PrivateBetaRecordingPullAnswer RecordingsHooks::pull(const PrivateBetaRecordingPull& asked) {
    // Merging comes before the answer is built, so settings_.load() and the formats returned below
    // already include what this pull sent.
    settings_.merge(asked.personSettings());
    if (asked.outputFormats()) mergeOutputFormats(*asked.outputFormats());
    // An unset storeKey or removeKey seam counts as a failed store or removal (false) rather than
    // throwing.
    SharedOpenRouterSettings::apply(
        asked.openRouter(), state_,
        [this](const std::string& key) { return seams_.storeKey && seams_.storeKey(key); },
        [this] { return seams_.removeKey && seams_.removeKey(); });

    // Every recording in the store is listed with its record digest, whatever the phone asked.
    std::vector<PrivateBetaBackendRecording> kept;
    for (const auto& each : store_.recordings())
        kept.emplace_back(each.recordingID, each.recordSha256);
    // Built after apply, so the answer reflects the key just stored or removed.
    auto openRouter = SharedOpenRouterSettings::answer(
        asked.openRouter(), state_, [this]() -> std::optional<std::string> {
            return seams_.keyInUse ? seams_.keyInUse() : std::nullopt;
        });
    // Nothing changes on this computer's side, so every pull is complete with no changes.
    return PrivateBetaRecordingPullAnswer{DesktopComputerName::current(),
                                          outboxID_,
                                          {},
                                          true,
                                          std::move(kept),
                                          0,
                                          {},
                                          PrivateBetaComputerState(true, std::nullopt),
                                          std::move(openRouter),
                                          settings_.load(),
                                          settings_.outputFormats().load()};
}

void RecordingsHooks::mergeOutputFormats(const OutputFormatsRecord& phones) {
    // The phone sends its formats with every pull, so formats not kept now arrive again; the
    // recordings and settings of this pull are not held back for them.
    try {
        // Only KavriError is caught here; any other exception leaves the pull unanswered.
        settings_.outputFormats().merge(phones);
    } catch (const KavriError& error) {
        KavriLog::warning(settingsLogArea, "the phone's output formats were not kept", error);
    }
}

PrivateBetaRecordingFetchPart RecordingsHooks::fetch(const std::string& recordingID,
                                                     const PrivateBetaRecordingFetch& asked) const {
    // A fetch with no first chunk is the opening request: the whole record and its chunk list.
    if (!asked.firstChunk()) {
        return {PrivateBetaRecordingFetchPart::Record{store_.record(recordingID),
                                                      store_.chunks(recordingID)}};
    }
    // Ceiling division of the audio size by the chunk size: audio of 2 × chunkBytes + 1 bytes
    // gives 3 chunks, and empty audio gives 0.
    const std::int64_t count = (store_.audioBytes(recordingID) + RecordingStore::chunkBytes - 1) /
                               RecordingStore::chunkBytes;
    return {PrivateBetaRecordingFetchPart::Chunks{asked.sequences(count),
                                                  [this, recordingID](std::int64_t sequence) {
                                                      return store_.chunk(recordingID, sequence);
                                                  }}};
}

PrivateBetaWrittenOutline RecordingsHooks::writeOutline(
    const std::string& recordingID, const OutlineRun& run,
    const std::shared_ptr<TranscriptionCancellation>& cancellation) const {
    // The backend ID names the run's model, for example "openrouter:" followed by the model name;
    // the same ID goes to the engine and the writer.
    const std::string backendID = "openrouter:" + run.model();
    OpenRouterOutlineEngine engine(backendID, run.model(), seams_.notes);
    // The writer answers a cloud failure with a reason only; the error itself carries the code
    // the phone is told (a missing key apart from a rejected one), so it is kept and thrown.
    std::exception_ptr notWritten;
    std::optional<PrivateBetaWrittenOutline> written;
    // The callbacks hold engine, notWritten and written by reference, which only works because the
    // writer runs wholly inside this call.
    const PhoneOutlineWriter writer{
        .area = std::string(notesLogArea),
        .backendId = backendID,
        // This computer records nothing itself.
        .recordingActive = [] { return false; },
        .transcript = [this](const std::string& id) { return latestTranscript(id); },
        .generate =
            [&](const std::vector<OutlineLine>& lines, const OutlineRun& asked,
                const std::optional<std::string>& language) {
                try {
                    return engine.generate(lines, asked, language, cancellation, {});
                } catch (...) {
                    // The error is kept, then rethrown so the writer still sees the generation
                    // fail.
                    notWritten = std::current_exception();
                    throw;
                }
            },
        .save =
            [&](const PhoneOutlineKept& kept) { written = writtenOf(kept, engine.provenance()); },
        .written = [](const std::string&) {},
    };
    // A saved result counts only when save also ran; otherwise the engine's kept error takes
    // precedence over the generic invalidValue.
    if (writer.write(recordingID, run).isSaved() && written) return *written;
    if (notWritten) std::rethrow_exception(notWritten);
    throw PrivateBetaOperationError::invalidValue();
}

std::optional<PhoneOutlineTranscript> RecordingsHooks::latestTranscript(
    const std::string& recordingID) const {
    // Reading is capped at recordReadingDepth levels of nesting; a record that does not parse
    // within it is invalidValue.
    const auto bytes = store_.record(recordingID);
    const auto record = JsonReader::plain(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        recordReadingDepth);
    if (!record) throw PrivateBetaOperationError::invalidValue();
    const Json* revisions = member(*record, "transcriptRevisions");
    // A record with no transcript revision is not an error: the writer gets none.
    if (revisions == nullptr || !revisions->is_array() || revisions->empty()) return std::nullopt;
    // The last element of transcriptRevisions is taken as the latest.
    const Json& latest = revisions->back();
    const Json* revisionID = member(latest, "revisionId");
    const Json* segments = member(latest, "segments");
    // A revision without a string ID or without segments is invalidValue.
    if (revisionID == nullptr || !revisionID->is_string() || segments == nullptr) {
        throw PrivateBetaOperationError::invalidValue();
    }
    PhoneOutlineTranscript transcript;
    transcript.revisionId = revisionID->get<std::string>();
    // The kept record holds the whole revision: one page of all its segments.
    transcript.lines = OutlineTranscript::lines({}, {}, [segments](std::int64_t) {
        Json page = Json::object();
        page["segments"] = *segments;
        return page;
    });
    transcript.recordingLanguage = soleLanguage(latest);
    return transcript;
}

PrivateBetaProblemReportPart RecordingsHooks::problemReport(
    const PrivateBetaAnalysisManifest& manifest, std::chrono::system_clock::time_point now) const {
    // The information is built once and used only to read this program's own version.
    const Json information = PrivateBetaProblemReportPart::buildInformation();
    // What the programs announce in their lock files: a recording on this computer, and phone
    // jobs held or on the job line.
    const auto jobLine = state_ / PrivateBetaInferenceJobQueue::jobLineFileName;
    // Lock files beside the job line tell whether a recording is running on this computer.
    const bool recording = ComputerJobsHeld::forRecordingBeside(jobLine).any();
    // Jobs count as busy when either the job line's locks or the job line's own holder report a
    // hold.
    const bool jobsBusy =
        ComputerJobsHeld::forJobLine(jobLine).any() || ComputerJobsHeld{jobLine}.any();
    return PrivateBetaProblemReportPart(
        manifest, programName, PrivateBetaProblemReportPart::ownVersion(&information),
        KavriReportFacts::facts(KavriLog::recentLines()), recording, jobsBusy, now);
}

}  // namespace kavri
