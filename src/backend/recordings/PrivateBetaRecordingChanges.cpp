/*
 * Builds and checks the computer's answer to a pull_changes operation, then turns it into JSON.
 * The constructor passes the manifest and creation time to ManifestRecordingAnswer and moves every
 * part into members. Only then does it run its checks, each through require, so a bad value throws
 * before the object exists. answerFields then only copies the held values out.
 * PrivateBetaBackendRecording and PrivateBetaComputerState check their own fields when built, so
 * the answer checks only their count and order.
 */
#include "backend/recordings/PrivateBetaRecordingChanges.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "backend/host/CompanionDeviceName.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"

namespace kavri {

namespace {

using operationrecord::require;

// True when every element comes strictly before the next one.
template <typename List, typename Before>
bool strictlyRising(const List& list, Before before) {
    // adjacent_find returns the first neighbouring pair where before(a, b) fails, so reaching end
    // means every pair rises strictly; an empty or one-element list has no pair and passes. With
    // sequences 5, 5 the pair fails because 5 < 5 is false, so duplicates are refused as well as
    // falling order.
    return std::adjacent_find(list.begin(), list.end(), [&](const auto& a, const auto& b) {
               return !before(a, b);
           }) == list.end();
}

}  // namespace

PrivateBetaBackendRecording::PrivateBetaBackendRecording(std::string recordingID,
                                                         std::string recordSHA256)
    : recordingID_(std::move(recordingID)), recordSHA256_(std::move(recordSHA256)) {
    // The identifier goes through admits so callers can test one the same way before building; the
    // digest must be exactly 64 lower-case hex digits, so capitals or 63 digits throw.
    require(admits(recordingID_) && CompanionValidation::isLowerHex(recordSHA256_, 64));
}

bool PrivateBetaBackendRecording::admits(std::string_view recordingID) noexcept {
    return CompanionValidation::isLowerHex(recordingID, 32);
}

PrivateBetaComputerState::PrivateBetaComputerState(bool idle, std::optional<std::int64_t> score)
    : idle_(idle), score_(score) {
    // An absent score is allowed; a present one must lie from 0 to maximumScore inclusive, so 100
    // passes while 101 and -1 throw.
    require(!score_ || (*score_ >= 0 && *score_ <= maximumScore));
}

Json PrivateBetaComputerState::json() const {
    return Json::object({{"idle", idle_}, {"score", score_ ? Json(*score_) : Json(nullptr)}});
}

PrivateBetaRecordingChanges::PrivateBetaRecordingChanges(
    const PrivateBetaAnalysisManifest& manifest, std::string backendName, std::string outboxID,
    std::vector<PrivateBetaRecordingChange> changes, bool complete,
    std::vector<PrivateBetaBackendRecording> backendRecordings,
    std::int64_t proposalsDecidedThrough, std::vector<std::int64_t> proposalReviews,
    PrivateBetaComputerState computerState, std::optional<PrivateBetaOpenRouterSettings> openRouter,
    PrivateBetaPersonSettings personSettings, std::optional<OutputFormatsRecord> outputFormats,
    std::chrono::system_clock::time_point createdAt)
    : ManifestRecordingAnswer(manifest, createdAt),
      backendName_(std::move(backendName)),
      outboxID_(std::move(outboxID)),
      changes_(std::move(changes)),
      complete_(complete),
      backendRecordings_(std::move(backendRecordings)),
      proposalsDecidedThrough_(proposalsDecidedThrough),
      proposalReviews_(std::move(proposalReviews)),
      computerState_(std::move(computerState)),
      openRouter_(std::move(openRouter)),
      personSettings_(std::move(personSettings)),
      outputFormats_(std::move(outputFormats)) {
    require(manifest.request().stage() == PrivateBetaOperationStage::pullChanges);
    require(CompanionDeviceName::isAdmitted(backendName_));
    require(CompanionValidation::isLowerHex(outboxID_, 32));
    // At most 64 changes, and complete false with an empty list throws, while complete true with
    // an empty list is the ordinary nothing-waiting answer.
    require(changes_.size() <= maximumCount && (complete_ || !changes_.empty()));
    require(strictlyRising(
        changes_, [](const auto& a, const auto& b) { return a.sequence() < b.sequence(); }));
    require(backendRecordings_.size() <= maximumBackendRecordingCount);
    require(strictlyRising(backendRecordings_, [](const auto& a, const auto& b) {
        return a.recordingID() < b.recordingID();
    }));
    require(proposalsDecidedThrough_ >= 0);
    require(proposalReviews_.size() <= maximumProposalReviews);
    // Every review lies from 1 to proposalsDecidedThrough, so with nothing decided (0) the list
    // must be empty; with the strictly rising check below, decided 3 admits 1, 3 but not 3, 1 or
    // 2, 2.
    require(std::all_of(proposalReviews_.begin(), proposalReviews_.end(),
                        [&](std::int64_t r) { return r >= 1 && r <= proposalsDecidedThrough_; }));
    require(strictlyRising(proposalReviews_, std::less<>()));
}

// Both lists are rebuilt element by element, changes through each change's json and recordings as
// two-key objects, while proposalReviews converts directly to an integer array. Absent optional
// settings become null rather than being left out, so all eleven keys always appear.
Json PrivateBetaRecordingChanges::answerFields() const {
    Json changes = Json::array();
    for (const auto& change : changes_) changes.push_back(change.json());
    Json recordings = Json::array();
    for (const auto& recording : backendRecordings_) {
        recordings.push_back(Json::object({{"recordingId", recording.recordingID()},
                                           {"recordSha256", recording.recordSHA256()}}));
    }
    return Json::object(
        {{"backendName", backendName_},
         {"outboxId", outboxID_},
         {"changes", std::move(changes)},
         {"complete", complete_},
         {"backendRecordings", std::move(recordings)},
         {"proposalsDecidedThrough", proposalsDecidedThrough_},
         {"proposalReviews", proposalReviews_},
         {"computerState", computerState_.json()},
         {"openRouter", openRouter_ ? openRouter_->json() : Json(nullptr)},
         {"personSettings", personSettings_.json()},
         {"outputFormats", outputFormats_ ? outputFormats_->json() : Json(nullptr)}});
}

}  // namespace kavri
