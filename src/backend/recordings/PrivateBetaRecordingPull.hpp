#pragma once
// The phone's pull in the pull_changes stage: who pulls, where it stands in the computer's outbox
// of changes, the changes it proposes, its copies of the OpenRouter settings, the person's
// settings and the output formats, and how long the computer may hold the answer. Read only from
// the opened plaintext of a pull_changes operation; refused as a whole on any fault. Immutable;
// any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/PrivateBetaOpenRouterSettings.hpp"
#include "backend/recordings/PrivateBetaPersonSettings.hpp"
#include "backend/recordings/PrivateBetaRecordingChange.hpp"
#include "rules/formats/OutputFormatsRecord.hpp"

namespace kavri {

class PrivateBetaOperationRequest;

class PrivateBetaRecordingPull {
  public:
    static constexpr std::string_view version = "kavri.recording-pull.v1";
    static constexpr std::size_t maximumBytes = 1'048'576;
    static constexpr std::int64_t maximumHoldMilliseconds = 25'000;
    static constexpr std::size_t maximumReviews = 256;
    static constexpr std::size_t maximumProposals = 64;

    // Reads the plaintext of a pull_changes operation (the request gives only the stage).
    // Throws PrivateBetaOperationError::invalidValue (another stage, more than maximumBytes
    // before parsing, wrong key set, type, version or bound); the strict reader's
    // PrivateBetaOperationWireError::invalidMessage, a proposal's refusal, the OpenRouter
    // settings' invalidValue or KavriRulesError, the person settings' error and the output
    // formats' KavriRulesError pass through unchanged.
    PrivateBetaRecordingPull(std::span<const std::uint8_t> plaintext,
                             const PrivateBetaOperationRequest& request);

    // Throws PrivateBetaOperationError::invalidValue when a bound is broken.
    PrivateBetaRecordingPull(std::string deviceName, std::optional<std::string> outboxID,
                             std::int64_t appliedThrough, std::vector<std::int64_t> reviews,
                             std::optional<std::string> proposalListID,
                             std::vector<PrivateBetaRecordingChange> proposals,
                             std::optional<PrivateBetaOpenRouterSettings> openRouter,
                             PrivateBetaPersonSettings personSettings,
                             std::optional<OutputFormatsRecord> outputFormats,
                             std::int64_t holdMilliseconds);

    const std::string& deviceName() const noexcept { return deviceName_; }
    const std::optional<std::string>& outboxID() const noexcept { return outboxID_; }
    std::int64_t appliedThrough() const noexcept { return appliedThrough_; }
    const std::vector<std::int64_t>& reviews() const noexcept { return reviews_; }
    const std::optional<std::string>& proposalListID() const noexcept { return proposalListID_; }
    const std::vector<PrivateBetaRecordingChange>& proposals() const noexcept { return proposals_; }
    const std::optional<PrivateBetaOpenRouterSettings>& openRouter() const noexcept {
        return openRouter_;
    }
    const PrivateBetaPersonSettings& personSettings() const noexcept { return personSettings_; }
    const std::optional<OutputFormatsRecord>& outputFormats() const noexcept {
        return outputFormats_;
    }
    std::int64_t holdMilliseconds() const noexcept { return holdMilliseconds_; }

    bool operator==(const PrivateBetaRecordingPull&) const = default;

  private:
    void check() const;

    std::string deviceName_;
    std::optional<std::string> outboxID_;
    std::int64_t appliedThrough_ = 0;
    std::vector<std::int64_t> reviews_;
    std::optional<std::string> proposalListID_;
    std::vector<PrivateBetaRecordingChange> proposals_;
    std::optional<PrivateBetaOpenRouterSettings> openRouter_;
    PrivateBetaPersonSettings personSettings_;
    std::optional<OutputFormatsRecord> outputFormats_;
    std::int64_t holdMilliseconds_ = 0;
};

}  // namespace kavri
