#pragma once
// The refinement of a speaker search's turns with voice embeddings: one centre (mean direction)
// per speaker from its long turns only, and every short turn, or turn of a speaker without a
// centre, given to the speaker whose centre its embedding is closest to. Float arithmetic is
// 32-bit throughout. Pure; any thread.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "backend/models/SpeakerTurnSpan.hpp"

namespace kavri {

namespace SpeakerTwoPass {

// A turn at least this long counts towards its speaker's centre and keeps its speaker.
inline constexpr std::int64_t centreMinimumMilliseconds = 2000;
// A turn shorter than this gets no embedding.
inline constexpr std::int64_t embeddedMinimumMilliseconds = 500;
// At most this much of a turn, from its start, is embedded.
inline constexpr std::int64_t embeddedMaximumMilliseconds = 10000;

using Embedding = std::vector<float>;

// (start, start + min(length, 10,000)) in milliseconds; none for a turn shorter than 500 ms.
std::optional<std::pair<std::int64_t, std::int64_t>> measuredRange(const SpeakerTurnSpan& turn);

// The refined turns, renumbered by first appearance; the turns unchanged (not renumbered) when
// no speaker has a centre. embeddings holds one entry per turn (a caller error otherwise:
// asserted). Throws the numbering's PrivateBetaOperationError.
std::vector<SpeakerTurnSpan> refine(const std::vector<SpeakerTurnSpan>& turns,
                                    const std::vector<std::optional<Embedding>>& embeddings);

}  // namespace SpeakerTwoPass

}  // namespace kavri
