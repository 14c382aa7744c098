/*
 * Refines speaker turns with per-turn voice embeddings. measuredRange picks the span of each turn
 * to embed. refine normalises each embedding, sums the unit vectors of each speaker's long turns
 * into a unit centre, then keeps, moves or drops every turn and renumbers the rest. Vectors of
 * unequal length are compared and summed over their common leading part only. Without any centre
 * the turns come back as given.
 */
#include "inference/engines/SpeakerTwoPass.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <map>

namespace kavri::SpeakerTwoPass {

namespace {

using Label = std::int64_t;

std::int64_t lengthOf(const SpeakerTurnSpan& turn) {
    return turn.endMilliseconds() - turn.startMilliseconds();
}

// The embedding divided by its length; none when it is empty or its length is not finite or
// not above 10^-9.
std::optional<Embedding> unitForm(const Embedding& embedding) {
    if (embedding.empty()) return std::nullopt;
    float squares = 0;
    for (const float value : embedding) squares += value * value;
    const float length = std::sqrt(squares);
    // This also refuses a zero vector, so an all-zero embedding counts as none. For example, (3,
    // 4) has length 5 and becomes (0.6, 0.8).
    if (!std::isfinite(length) || !(length > 1e-9F)) return std::nullopt;
    Embedding unit;
    unit.reserve(embedding.size());
    for (const float value : embedding) unit.push_back(value / length);
    return unit;
}

float dot(const Embedding& a, const Embedding& b) {
    float sum = 0;
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) sum += a[i] * b[i];
    return sum;
}

void addInto(Embedding& sum, const Embedding& unit) {
    // The sum shrinks to the shorter of the two, so summing vectors of lengths 3 and 2 keeps 2
    // components.
    sum.resize(std::min(sum.size(), unit.size()));
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += unit[i];
}

// The centre of every speaker whose long turns with an embedding sum to a vector with a unit
// form, by speaker number (ascending).
std::map<std::int64_t, Embedding> centresOf(const std::vector<SpeakerTurnSpan>& turns,
                                            const std::vector<std::optional<Embedding>>& units) {
    std::map<std::int64_t, Embedding> sums;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (lengthOf(turns[i]) < centreMinimumMilliseconds || !units[i]) continue;
        const auto [entry, added] =
            sums.try_emplace(turns[i].speaker(), Embedding(units[i]->size(), 0.0F));
        addInto(entry->second, *units[i]);
    }
    std::map<std::int64_t, Embedding> centres;
    for (const auto& [speaker, sum] : sums) {
        // Units that cancel, such as (0, 1) and (0, −1), sum to zero and leave their speaker
        // without a centre.
        if (auto centre = unitForm(sum)) centres.emplace(speaker, std::move(*centre));
    }
    return centres;
}

std::int64_t closestSpeaker(const Embedding& unit,
                            const std::map<std::int64_t, Embedding>& centres) {
    std::optional<std::int64_t> best;
    float bestProduct = 0;
    for (const auto& [speaker, centre] : centres) {
        const float product = dot(unit, centre);
        // The map yields speakers in ascending order and only a strictly larger product replaces
        // the best, so a tie goes to the lower number. refine calls this only when there is at
        // least one centre, so best is always set.
        if (!best || product > bestProduct) {
            best = speaker;
            bestProduct = product;
        }
    }
    return *best;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> measuredRange(const SpeakerTurnSpan& turn) {
    const std::int64_t length = lengthOf(turn);
    if (length < embeddedMinimumMilliseconds) return std::nullopt;
    // A turn from 60,000 to 75,000 ms gives (60000, 70000); a 400 ms turn gives none.
    return std::pair{turn.startMilliseconds(),
                     turn.startMilliseconds() + std::min(length, embeddedMaximumMilliseconds)};
}

std::vector<SpeakerTurnSpan> refine(const std::vector<SpeakerTurnSpan>& turns,
                                    const std::vector<std::optional<Embedding>>& embeddings) {
    assert(turns.size() == embeddings.size());
    std::vector<std::optional<Embedding>> units;
    units.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        units.push_back(embedding ? unitForm(*embedding) : std::nullopt);
    }
    const auto centres = centresOf(turns, units);
    if (centres.empty()) return turns;
    std::vector<SpeakerTurnSpan::RawTurn<Label>> decided;
    decided.reserve(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const auto& turn = turns[i];
        const bool hasCentre = centres.contains(turn.speaker());
        std::optional<std::int64_t> speaker;
        // A long turn of a speaker with a centre keeps its speaker. Otherwise a usable embedding
        // picks the closest centre, even for a long turn. A voiceless turn keeps its speaker only
        // when that speaker has a centre, and is dropped otherwise.
        if (lengthOf(turn) >= centreMinimumMilliseconds && hasCentre) {
            speaker = turn.speaker();
        } else if (units[i]) {
            speaker = closestSpeaker(*units[i], centres);
        } else if (hasCentre) {
            speaker = turn.speaker();
        }
        if (!speaker) continue;
        decided.push_back({turn.startMilliseconds(), turn.endMilliseconds(), *speaker,
                           turn.confidenceThousandths()});
    }
    return SpeakerTurnSpan::numbered(decided);
}

}  // namespace kavri::SpeakerTwoPass
