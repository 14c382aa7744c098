#pragma once
// One checked speaker turn, and the numbering that turns any engine's speaker labels into the
// protocol's speaker numbers 0 to 63.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

class SpeakerTurnSpan {
  public:
    static constexpr std::int64_t maximumSpeaker = 63;  // at most 64 speakers in a recording
    static constexpr std::int64_t maximumConfidence = 1000;

    // A turn as an engine labelled it; Label is any type std::hash and == work on.
    template <typename Label>
    struct RawTurn {
        std::int64_t startMilliseconds;
        std::int64_t endMilliseconds;
        Label label;
        std::optional<std::int64_t> confidenceThousandths;
    };

    // Throws PrivateBetaOperationError::invalidValue unless 0 ≤ start < end, 0 ≤ speaker ≤ 63
    // and the confidence is absent or within −1,000 … 1,000.
    SpeakerTurnSpan(std::int64_t startMilliseconds, std::int64_t endMilliseconds,
                    std::int64_t speaker, std::optional<std::int64_t> confidenceThousandths);

    // The turns sorted by start (equal starts keep their input order), each label numbered in
    // order of first appearance from 0. Throws invalidValue, returning nothing, when any turn
    // fails the constructor's checks, a 65th distinct label included.
    template <typename Label>
    static std::vector<SpeakerTurnSpan> numbered(const std::vector<RawTurn<Label>>& turns);

    std::int64_t startMilliseconds() const { return startMilliseconds_; }
    std::int64_t endMilliseconds() const { return endMilliseconds_; }
    std::int64_t speaker() const { return speaker_; }
    const std::optional<std::int64_t>& confidenceThousandths() const {
        return confidenceThousandths_;
    }

    // {"startMilliseconds", "endMilliseconds", "speaker"} and "confidenceThousandths" only when
    // a confidence is present.
    Json json() const;

    bool operator==(const SpeakerTurnSpan&) const = default;

  private:
    std::int64_t startMilliseconds_;
    std::int64_t endMilliseconds_;
    std::int64_t speaker_;
    std::optional<std::int64_t> confidenceThousandths_;
};

template <typename Label>
std::vector<SpeakerTurnSpan> SpeakerTurnSpan::numbered(const std::vector<RawTurn<Label>>& turns) {
    std::vector<std::size_t> order(turns.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return turns[a].startMilliseconds < turns[b].startMilliseconds;
    });
    std::unordered_map<Label, std::int64_t> numbers;
    std::vector<SpeakerTurnSpan> spans;
    spans.reserve(turns.size());
    for (const std::size_t index : order) {
        const auto& turn = turns[index];
        const auto [entry, added] =
            numbers.try_emplace(turn.label, static_cast<std::int64_t>(numbers.size()));
        spans.emplace_back(turn.startMilliseconds, turn.endMilliseconds, entry->second,
                           turn.confidenceThousandths);
    }
    return spans;
}

}  // namespace kavri
