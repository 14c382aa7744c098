#pragma once
// What a running phone job reports from the inference program to the transport program: engine
// units, sealed provisional lines, pauses for a busy computer or for the cloud line, its turn in
// the line, and model installs that hold it. Plain values; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/models/EngineProgress.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"

namespace kavri {

// The version every document between the transport and inference programs carries.
struct PrivateBetaInferenceXPCContract {
    static constexpr std::string_view version = "kavri.private-beta-inference-xpc.v1";
};

// Where a job stands in the line.
enum class PrivateBetaJobTurn {
    queued,
    recording,  // waits because a recording runs on the computer
    begun,
};

struct PrivateBetaJobTurns {
    static constexpr std::array<PrivateBetaJobTurn, 3> allCases = {
        PrivateBetaJobTurn::queued, PrivateBetaJobTurn::recording, PrivateBetaJobTurn::begun};
    static constexpr std::array<std::string_view, 3> rawValues = {"queued", "recording", "begun"};
    static std::string_view rawValue(PrivateBetaJobTurn turn) noexcept;
    // The turn whose word is exactly text; none for any other word.
    static std::optional<PrivateBetaJobTurn> fromRawValue(std::string_view text) noexcept;
};

// A model install that holds a job: downloading at a percent, or waiting for another install.
class PrivateBetaModelHold {
  public:
    static PrivateBetaModelHold downloading(std::int64_t percent) noexcept {
        return PrivateBetaModelHold(percent);
    }
    static PrivateBetaModelHold waiting() noexcept { return PrivateBetaModelHold(std::nullopt); }

    // "waiting", or "downloading:" and a base-10 integer from 0 to 100 (sign and leading zeros
    // as a number reader takes them); none for anything else, "released" included.
    static std::optional<PrivateBetaModelHold> fromWord(std::string_view word) noexcept;
    // "waiting", or "downloading:" and the percent clamped to 0...100.
    std::string word() const;
    // The word of a hold, or "released" for none.
    static std::string word(const std::optional<PrivateBetaModelHold>& hold);
    // For downloading, the clamped percent of 100 units without segments; none for waiting.
    std::optional<EngineProgress> progress() const;

    bool isWaiting() const noexcept { return !percent_.has_value(); }
    // The percent as given; none for waiting.
    const std::optional<std::int64_t>& percent() const noexcept { return percent_; }

    bool operator==(const PrivateBetaModelHold&) const = default;

  private:
    explicit PrivateBetaModelHold(std::optional<std::int64_t> percent) noexcept
        : percent_(percent) {}
    std::optional<std::int64_t> percent_;
};

// Provisional transcript lines sealed for the phone while its job runs.
class PrivateBetaSealedLines {
  public:
    static constexpr std::int64_t maximumCompleted = 10'000;
    static constexpr std::size_t minimumCiphertextBytes = 17;
    static constexpr std::size_t maximumCiphertextBytes = 4'194'304;

    // completed 0...10,000; a 12-byte nonce opening with the provisional-lines magic ("KV", "P",
    // 0x01); 17 to 4,194,304 bytes of ciphertext. Throws KavriRulesError::refused with "sealed
    // lines need a unit, their own nonce and a bounded ciphertext" otherwise.
    PrivateBetaSealedLines(std::int64_t completed, std::span<const std::uint8_t> nonce,
                           std::vector<std::uint8_t> ciphertext);

    std::int64_t completed() const noexcept { return completed_; }
    const PrivateBetaOperationNonce& nonce() const noexcept { return nonce_; }
    const std::vector<std::uint8_t>& ciphertext() const noexcept { return ciphertext_; }

    bool operator==(const PrivateBetaSealedLines&) const = default;

  private:
    std::int64_t completed_;
    PrivateBetaOperationNonce nonce_{};
    std::vector<std::uint8_t> ciphertext_;
};

// One report of a running job; the cases in their order: engine units (only completed and total
// cross between the programs), sealed lines, busy computer, cloud line, turn, model hold (none:
// released).
struct PrivateBetaInferenceUpdate {
    struct ComputerBusy {
        bool busy;
        bool operator==(const ComputerBusy&) const = default;
    };
    struct OpenRouterLine {
        bool waiting;
        bool operator==(const OpenRouterLine&) const = default;
    };
    struct ModelHold {
        std::optional<PrivateBetaModelHold> hold;
        bool operator==(const ModelHold&) const = default;
    };
    using Value = std::variant<EngineProgress, PrivateBetaSealedLines, ComputerBusy, OpenRouterLine,
                               PrivateBetaJobTurn, ModelHold>;

    Value value;

    bool operator==(const PrivateBetaInferenceUpdate&) const = default;
};

}  // namespace kavri
