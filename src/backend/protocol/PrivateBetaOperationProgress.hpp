#pragma once
// The payload of "desktop_progress": how far a running job is, why it waits, and the provisional
// transcript lines sealed so far. An immutable value, safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/models/EngineProgress.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaOperationProgress {
  public:
    // The published bound of the sealed provisional lines, tag included.
    static constexpr std::size_t maximumLinesBytes = 4'194'304;

    // Checks: requestID is 32 lower-case hexadecimal digits; linesNonce and linesCiphertext are
    // both absent, or both present together with progress, the nonce a provisional-lines nonce
    // and the ciphertext 17 to 4,194,304 bytes. Throws PrivateBetaOperationWireError
    // invalidMessage.
    //
    // The record never opens the lines, so it cannot check this contract of its callers: lines
    // are sealed with associated data whose completed count equals this message's completed
    // units (progress->completed()), the one count the phone has to open them with.
    PrivateBetaOperationProgress(std::string requestID, std::optional<EngineProgress> progress,
                                 bool paused, bool computerBusy, bool waitsForOpenRouter,
                                 bool waitsForModel,
                                 std::optional<std::vector<std::uint8_t>> linesNonce,
                                 std::optional<std::vector<std::uint8_t>> linesCiphertext);
    // Reads a payload object: "requestId", "completedUnits", "totalUnits" (both null, or exact
    // integers within the engine-progress bounds), "paused", "computerBusy",
    // "waitsForOpenRouter" (JSON booleans), "waitsForModel" (a JSON boolean, false when absent),
    // and "linesNonce" with "linesCiphertext" (canonical base64) only together; then checks as
    // above. The progress read has no finished lines. Throws invalidMessage.
    explicit PrivateBetaOperationProgress(const Json& json);

    // The payload object: units null without progress, "waitsForModel" only when true, the lines
    // keys only with lines. The finished lines of progress are not written.
    Json json() const;

    const std::optional<std::vector<std::uint8_t>>& linesNonce() const noexcept {
        return linesNonce_;
    }
    const std::optional<std::vector<std::uint8_t>>& linesCiphertext() const noexcept {
        return linesCiphertext_;
    }
    const std::string& requestID() const noexcept { return requestID_; }
    const std::optional<EngineProgress>& progress() const noexcept { return progress_; }
    bool paused() const noexcept { return paused_; }
    bool computerBusy() const noexcept { return computerBusy_; }
    bool waitsForOpenRouter() const noexcept { return waitsForOpenRouter_; }
    bool waitsForModel() const noexcept { return waitsForModel_; }

    // Compares every field, the finished lines of progress included.
    bool operator==(const PrivateBetaOperationProgress&) const = default;

  private:
    std::optional<std::vector<std::uint8_t>> linesNonce_;
    std::optional<std::vector<std::uint8_t>> linesCiphertext_;
    std::string requestID_;
    std::optional<EngineProgress> progress_;
    bool paused_;
    bool computerBusy_;
    bool waitsForOpenRouter_;
    bool waitsForModel_;
};

}  // namespace kavri
