#pragma once
// The computer's answer to a pull: the outbox's changes the phone has still to apply, the
// recordings the computer holds, how far it has decided the phone's proposals, its state, and its
// copies of the shared settings. Written by the recording answers' one writer. Immutable values;
// any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/PrivateBetaOpenRouterSettings.hpp"
#include "backend/recordings/PrivateBetaPersonSettings.hpp"
#include "backend/recordings/PrivateBetaRecordingAnswer.hpp"
#include "backend/recordings/PrivateBetaRecordingChange.hpp"
#include "rules/formats/OutputFormatsRecord.hpp"

namespace kavri {

// A recording the computer holds and the digest of its record.
class PrivateBetaBackendRecording {
  public:
    // Throws PrivateBetaOperationError::invalidValue unless recordingID has 32 and recordSHA256
    // 64 lower-case hexadecimal digits.
    PrivateBetaBackendRecording(std::string recordingID, std::string recordSHA256);
    static bool admits(std::string_view recordingID) noexcept;

    const std::string& recordingID() const noexcept { return recordingID_; }
    const std::string& recordSHA256() const noexcept { return recordSHA256_; }
    bool operator==(const PrivateBetaBackendRecording&) const = default;

  private:
    std::string recordingID_;
    std::string recordSHA256_;
};

class PrivateBetaComputerState {
  public:
    static constexpr std::int64_t maximumScore = 100;

    // Throws PrivateBetaOperationError::invalidValue for a score outside 0 to 100.
    PrivateBetaComputerState(bool idle, std::optional<std::int64_t> score);
    // "idle" and "score" (null when absent).
    Json json() const;

    bool idle() const noexcept { return idle_; }
    const std::optional<std::int64_t>& score() const noexcept { return score_; }
    bool operator==(const PrivateBetaComputerState&) const = default;

  private:
    bool idle_;
    std::optional<std::int64_t> score_;
};

class PrivateBetaRecordingChanges : public ManifestRecordingAnswer {
  public:
    static constexpr std::string_view version = "kavri.recording-changes.v1";
    static constexpr std::size_t maximumCount = 64;
    static constexpr std::size_t maximumBackendRecordingCount = 4'096;
    static constexpr std::size_t maximumProposalReviews = 256;
    // The largest answer plaintext, for the answer's readers; not measured here.
    static constexpr std::size_t maximumBytes = 6'291'456;

    // Throws PrivateBetaOperationError::invalidValue unless the manifest is of a pull_changes
    // operation, backendName is an admitted device name, outboxID 32 lower-case hexadecimal
    // digits, changes at most 64 in rising sequence and not empty unless complete, backend
    // recordings at most 4,096 in strictly rising identifier order, proposalsDecidedThrough 0 or
    // more and the proposal reviews at most 256, rising, each from 1 to proposalsDecidedThrough.
    PrivateBetaRecordingChanges(const PrivateBetaAnalysisManifest& manifest,
                                std::string backendName, std::string outboxID,
                                std::vector<PrivateBetaRecordingChange> changes, bool complete,
                                std::vector<PrivateBetaBackendRecording> backendRecordings,
                                std::int64_t proposalsDecidedThrough,
                                std::vector<std::int64_t> proposalReviews,
                                PrivateBetaComputerState computerState,
                                std::optional<PrivateBetaOpenRouterSettings> openRouter,
                                PrivateBetaPersonSettings personSettings,
                                std::optional<OutputFormatsRecord> outputFormats,
                                std::chrono::system_clock::time_point createdAt);

    std::string_view answerVersion() const override { return version; }
    // The eleven keys of the answer; "openRouter" and "outputFormats" null when absent.
    Json answerFields() const override;

    const std::string& backendName() const noexcept { return backendName_; }
    const std::string& outboxID() const noexcept { return outboxID_; }
    const std::vector<PrivateBetaRecordingChange>& changes() const noexcept { return changes_; }
    bool complete() const noexcept { return complete_; }
    const std::vector<PrivateBetaBackendRecording>& backendRecordings() const noexcept {
        return backendRecordings_;
    }
    std::int64_t proposalsDecidedThrough() const noexcept { return proposalsDecidedThrough_; }
    const std::vector<std::int64_t>& proposalReviews() const noexcept { return proposalReviews_; }
    const PrivateBetaComputerState& computerState() const noexcept { return computerState_; }
    const std::optional<PrivateBetaOpenRouterSettings>& openRouter() const noexcept {
        return openRouter_;
    }
    const PrivateBetaPersonSettings& personSettings() const noexcept { return personSettings_; }
    const std::optional<OutputFormatsRecord>& outputFormats() const noexcept {
        return outputFormats_;
    }

  private:
    std::string backendName_;
    std::string outboxID_;
    std::vector<PrivateBetaRecordingChange> changes_;
    bool complete_;
    std::vector<PrivateBetaBackendRecording> backendRecordings_;
    std::int64_t proposalsDecidedThrough_;
    std::vector<std::int64_t> proposalReviews_;
    PrivateBetaComputerState computerState_;
    std::optional<PrivateBetaOpenRouterSettings> openRouter_;
    PrivateBetaPersonSettings personSettings_;
    std::optional<OutputFormatsRecord> outputFormats_;
};

}  // namespace kavri
