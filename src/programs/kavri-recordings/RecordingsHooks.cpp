#include "programs/kavri-recordings/RecordingsHooks.hpp"

#include <nlohmann/json.hpp>
#include "backend/host/CompanionDeviceName.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "logging/KavriLog.hpp"
#include "logging/KavriReportFacts.hpp"

namespace kavri {

namespace {

constexpr std::string_view programName = "kavri-recordings";

}  // namespace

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
    hooks.deleteRecording = [this](const std::string& recordingID) {
        // A delete that runs again finds nothing left, which is what it asked for.
        if (store_.remove(recordingID) && seams_.changed) seams_.changed();
    };
    hooks.pullChanges = [this](const PrivateBetaRecordingPull& asked) { return pull(asked); };
    hooks.fetchRecording = [this](const std::string& recordingID,
                                  const PrivateBetaRecordingFetch& asked) {
        return fetch(recordingID, asked);
    };
    hooks.writeOutline = seams_.writeOutline;
    hooks.problemReport = [this](const PrivateBetaAnalysisManifest& manifest,
                                 std::chrono::system_clock::time_point now) {
        return problemReport(manifest, now);
    };
    return hooks;
}

PrivateBetaRecordingPullAnswer RecordingsHooks::pull(const PrivateBetaRecordingPull& asked) {
    settings_.merge(asked.personSettings());
    SharedOpenRouterSettings::apply(
        asked.openRouter(), state_,
        [this](const std::string& key) { return seams_.storeKey && seams_.storeKey(key); },
        [this] { return seams_.removeKey && seams_.removeKey(); });

    std::vector<PrivateBetaBackendRecording> kept;
    for (const auto& each : store_.recordings())
        kept.emplace_back(each.recordingID, each.recordSha256);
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

PrivateBetaRecordingFetchPart RecordingsHooks::fetch(const std::string& recordingID,
                                                     const PrivateBetaRecordingFetch& asked) const {
    if (!asked.firstChunk()) {
        return {PrivateBetaRecordingFetchPart::Record{store_.record(recordingID),
                                                      store_.chunks(recordingID)}};
    }
    const std::int64_t count = (store_.audioBytes(recordingID) + RecordingStore::chunkBytes - 1) /
                               RecordingStore::chunkBytes;
    return {PrivateBetaRecordingFetchPart::Chunks{asked.sequences(count),
                                                  [this, recordingID](std::int64_t sequence) {
                                                      return store_.chunk(recordingID, sequence);
                                                  }}};
}

PrivateBetaProblemReportPart RecordingsHooks::problemReport(
    const PrivateBetaAnalysisManifest& manifest, std::chrono::system_clock::time_point now) const {
    const Json information = PrivateBetaProblemReportPart::buildInformation();
    return PrivateBetaProblemReportPart(
        manifest, programName, PrivateBetaProblemReportPart::ownVersion(&information),
        KavriReportFacts::facts(KavriLog::recentLines()), false, false, now);
}

}  // namespace kavri
