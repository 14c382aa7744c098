#pragma once
// Identifies the spoken language of 16 kHz 16-bit mono PCM without hearing all of it: finds
// the span that holds speech, cuts at most three 30-second windows from it, asks a language
// identifier for a reading of each, takes a unanimous declared answer at once, and otherwise
// hears up to six further windows and votes. Shared with the phone app. Pure functions apart
// from the callbacks, which run on the calling thread.

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rules/language/IndexRange.hpp"

namespace kavri {

// The outcome of an identification.
struct LanguageReading {
    // The identified language, one of the declared ones; absent when none was identified.
    std::optional<std::string> language;
    // Every code heard, declared or not, window by window in time order.
    std::vector<std::string> codes;

    bool operator==(const LanguageReading&) const = default;
};

struct LanguageSample {
    static constexpr int sampleRate = 16000;
    static constexpr std::int64_t windowSamples = 480000;  // one window (30 s), one block read
    static constexpr std::int64_t frameSamples = 320;      // one level frame (20 ms)
    static constexpr double speechFloorDb = -48.0;         // a frame above it is speech
    static constexpr int moreWindowCount = 6;

    // Hears a list of ranges and answers one optional language code per range, in order;
    // may throw, and its errors pass through unchanged.
    using Hear =
        std::function<std::vector<std::optional<std::string>>(const std::vector<IndexRange>&)>;
    // Reads samples [start, end) as floating values, full scale 1; may throw.
    using Read = std::function<std::vector<double>(std::int64_t start, std::int64_t end)>;

    // Identification over 16-bit little-endian PCM bytes (a last odd byte is ignored); hear is
    // handed byte ranges of the PCM.
    static LanguageReading identify(std::span<const std::uint8_t> pcm,
                                    const std::vector<std::string>& declared, const Hear& hear);
    // Identification on sample counts: hear is handed sample ranges. Calls hear once with the
    // first windows and at most once more with the further windows. A negative count, or a
    // speech span not within 0 ... sampleCount, throws KavriRulesError::invalidValue.
    static LanguageReading identify(std::int64_t sampleCount, std::optional<IndexRange> speech,
                                    const std::vector<std::string>& declared, const Hear& hear);

    // The first windows: the speech span (or the whole recording) when it is at most one window
    // long, otherwise three windows centred on its quarter points and kept inside it. Refuses
    // what identify(sampleCount:...) refuses.
    static std::vector<IndexRange> windows(std::int64_t sampleCount,
                                           std::optional<IndexRange> speech);
    // The further windows: none for a span of at most one window, otherwise six centred on its
    // sevenths and kept inside it.
    static std::vector<IndexRange> moreWindows(std::int64_t sampleCount,
                                               std::optional<IndexRange> speech);

    // The level in dB of a frame from its sum of squared samples (full scale 1) and its sample
    // count: never below -100, and -100 for silence.
    static double frameLevel(double sumOfSquares, std::int64_t count) {
        const double mean = sumOfSquares / static_cast<double>(count);
        if (mean == 0) return -100.0;
        const double level = 20.0 * std::log10(std::sqrt(mean));
        return level < -100.0 ? -100.0 : level;
    }

    // The level of each 320-sample frame of count samples (the last frame may be shorter; none
    // when count is 0 or less); sample(i) gives sample i as a double, full scale 1.
    template <typename Sample>
    static std::vector<double> frameLevels(std::int64_t count, Sample&& sample) {
        std::vector<double> levels;
        if (count <= 0) return levels;
        levels.reserve(static_cast<std::size_t>((count + frameSamples - 1) / frameSamples));
        for (std::int64_t first = 0; first < count; first += frameSamples) {
            const std::int64_t end = first + frameSamples < count ? first + frameSamples : count;
            double sum = 0;
            for (std::int64_t i = first; i < end; ++i) {
                const double value = sample(i);
                sum += value * value;
            }
            levels.push_back(frameLevel(sum, end - first));
        }
        return levels;
    }

    // The frame levels of 16-bit little-endian PCM read in place (a last odd byte is ignored);
    // equal to frameLevels over the samples divided by 32,768.
    static std::vector<double> frameLevels(std::span<const std::uint8_t> pcm);

    // From the first to the last frame above speechFloorDb, the end kept within sampleCount;
    // none without such a frame.
    static std::optional<IndexRange> speechSpan(const std::vector<double>& levels,
                                                std::int64_t sampleCount);
    // The same over samples read block by block (one window at a time). A read error passes
    // through; a block of the wrong length throws KavriRulesError::invalidValue.
    static std::optional<IndexRange> speechSpan(std::int64_t sampleCount, const Read& read);
};

}  // namespace kavri
