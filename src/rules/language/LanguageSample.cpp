/*
 * Chooses which sample windows of a recording to hear, and turns the identifier's readings into
 * one language. identify takes a speech span, found from the PCM's frame levels or given by the
 * caller, and first hears its quarter-point windows. When every reading is the same declared code,
 * that code is the answer. Otherwise it hears the seventh-point windows too, sorts all present
 * readings by window start, and votes over the declared ones. The PCM overload only finds the span
 * and converts sample ranges to byte ranges around the same logic. speechSpan by blocks reads one
 * window at a time and reaches the same levels as a whole-recording read.
 */
#include "rules/language/LanguageSample.hpp"

#include <algorithm>
#include <map>

#include "rules/KavriRulesError.hpp"
#include "rules/language/Pcm16Frames.hpp"

namespace kavri {

namespace {

// A reading of one window: where the window starts, what was heard, and in which order it was
// heard (so that equal starts keep that order).
struct Heard {
    // The window start is the only key the codes are sorted by.
    std::int64_t start;
    std::string code;
};

// The span the windows are cut from. A count or speech span outside the recording would cut
// windows past its ends (or overflow), so it is refused.
IndexRange spanOf(std::int64_t sampleCount, std::optional<IndexRange> speech) {
    // The checks run on the span in use, so a negative count is refused even when no speech span
    // is given.
    const IndexRange span = speech.value_or(IndexRange{0, sampleCount});
    if (sampleCount < 0 || span.start < 0 || span.start > span.end || span.end > sampleCount) {
        throw KavriRulesError::invalidValue();
    }
    return span;
}

// count windows centred on the span's (parts)-ths, kept inside the span.
std::vector<IndexRange> centredWindows(IndexRange span, std::int64_t parts, std::int64_t count) {
    // Example: a span of 8 windows with 4 parts gives a step of 2 windows, so the starts are at 2,
    // 4 and 6 windows minus half a window. Callers pass only spans longer than one window, so both
    // clamps can hold. Clamped windows may coincide: for one window plus one sample the raw starts
    // -120000, 0 and 120000 become 0, 0 and 1.
    const std::int64_t step = span.length() / parts;
    std::vector<IndexRange> windows;
    for (std::int64_t k = 1; k <= count; ++k) {
        std::int64_t start = span.start + k * step - LanguageSample::windowSamples / 2;
        start = std::max(start, span.start);
        start = std::min(start, span.end - LanguageSample::windowSamples);
        windows.push_back({start, start + LanguageSample::windowSamples});
    }
    return windows;
}

void keepPresent(const std::vector<IndexRange>& windows,
                 const std::vector<std::optional<std::string>>& readings,
                 std::vector<Heard>& kept) {
    // Pairs windows and readings only as far as both reach, so a hear that answers too few or too
    // many readings never indexes out of range.
    const std::size_t count = std::min(windows.size(), readings.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (readings[i]) kept.push_back({windows[i].start, *readings[i]});
    }
}

bool isDeclared(const std::string& code, const std::vector<std::string>& declared) {
    return std::find(declared.begin(), declared.end(), code) != declared.end();
}

bool isUnanimousDeclared(const std::vector<IndexRange>& windows,
                         const std::vector<std::optional<std::string>>& readings,
                         const std::vector<std::string>& declared) {
    // A reading count that differs from the window count, an empty answer, or an absent first
    // reading never counts as unanimous, so identify goes on to the further windows and the vote.
    if (readings.size() != windows.size() || readings.empty() || !readings.front()) return false;
    if (!isDeclared(*readings.front(), declared)) return false;
    // The optionals are compared as wholes, so one absent reading among present ones breaks
    // unanimity.
    return std::all_of(readings.begin(), readings.end(),
                       [&](const auto& reading) { return reading == readings.front(); });
}

std::vector<std::string> codesInTimeOrder(std::vector<Heard> heard) {
    // stable_sort keeps readings of equal start in the order they were added, first windows before
    // further ones; equal starts occur when clamped windows coincide.
    std::stable_sort(heard.begin(), heard.end(),
                     [](const Heard& a, const Heard& b) { return a.start < b.start; });
    std::vector<std::string> codes;
    codes.reserve(heard.size());
    for (auto& reading : heard) codes.push_back(std::move(reading.code));
    return codes;
}

// A strict majority of the declared codes wins; without one, the declared code in the middle
// of the time order does.
std::optional<std::string> vote(const std::vector<std::string>& codes,
                                const std::vector<std::string>& declared) {
    // Undeclared codes are dropped before counting, so they can neither win nor raise the majority
    // threshold.
    std::vector<std::string> kept;
    for (const auto& code : codes) {
        if (isDeclared(code, declared)) kept.push_back(code);
    }
    if (kept.empty()) return std::nullopt;
    std::map<std::string, std::size_t> counts;
    for (const auto& code : kept) {
        // Returns as soon as a code's count exceeds half of the kept codes, which only a strict
        // majority can do. With 9 kept codes, a code wins at its fifth occurrence; with 4 kept
        // codes, two of one code are not enough.
        if (2 * ++counts[code] > kept.size()) return code;
    }
    // With no majority, the middle kept code in time order wins: index 4 of 9, and index 1 of 2.
    return kept[kept.size() / 2];
}

}  // namespace

LanguageReading LanguageSample::identify(std::span<const std::uint8_t> pcm,
                                         const std::vector<std::string>& declared,
                                         const Hear& hear) {
    // Integer division drops a last odd byte.
    const auto sampleCount = static_cast<std::int64_t>(pcm.size() / 2);
    // The span is found from the levels of the whole PCM before any window is cut.
    const auto speech = speechSpan(frameLevels(pcm), sampleCount);
    // Wraps hear so that the sample-based logic runs unchanged while the caller receives byte
    // offsets, each index doubled: samples [32000, 48000) become bytes [64000, 96000).
    const Hear hearBytes = [&](const std::vector<IndexRange>& sampleRanges) {
        std::vector<IndexRange> byteRanges;
        byteRanges.reserve(sampleRanges.size());
        for (const auto& range : sampleRanges)
            byteRanges.push_back({2 * range.start, 2 * range.end});
        return hear(byteRanges);
    };
    return identify(sampleCount, speech, declared, hearBytes);
}

LanguageReading LanguageSample::identify(std::int64_t sampleCount, std::optional<IndexRange> speech,
                                         const std::vector<std::string>& declared,
                                         const Hear& hear) {
    // windows also validates the span, so a bad one throws before hear is called.
    const auto first = windows(sampleCount, speech);
    const auto readings = hear(first);
    std::vector<Heard> heard;
    keepPresent(first, readings, heard);
    if (isUnanimousDeclared(first, readings, declared)) {
        return {*readings.front(), codesInTimeOrder(std::move(heard))};
    }
    const auto more = moreWindows(sampleCount, speech);
    // When there are no further windows, hear is not called a second time and the vote runs on the
    // first readings alone.
    if (!more.empty()) keepPresent(more, hear(more), heard);
    auto codes = codesInTimeOrder(std::move(heard));
    auto language = vote(codes, declared);
    return {std::move(language), std::move(codes)};
}

std::vector<IndexRange> LanguageSample::windows(std::int64_t sampleCount,
                                                std::optional<IndexRange> speech) {
    const IndexRange span = spanOf(sampleCount, speech);
    // A span of at most one window is heard whole, even when it is empty: an empty recording gives
    // the window {0, 0}.
    if (span.length() <= windowSamples) return {span};
    return centredWindows(span, 4, 3);
}

std::vector<IndexRange> LanguageSample::moreWindows(std::int64_t sampleCount,
                                                    std::optional<IndexRange> speech) {
    const IndexRange span = spanOf(sampleCount, speech);
    if (span.length() <= windowSamples) return {};
    return centredWindows(span, 7, moreWindowCount);
}

std::vector<double> LanguageSample::frameLevels(std::span<const std::uint8_t> pcm) {
    std::vector<double> levels;
    // Reserves one level for each started 320-sample frame of the whole samples.
    levels.reserve((pcm.size() / 2 + frameSamples - 1) / frameSamples);
    // Each squared sample of the scaled form is the squared integer divided by 2^30, exactly.
    constexpr double scale = 1.0 / (32768.0 * 32768.0);
    forEachPcm16Frame(pcm, frameSamples, [&](std::int64_t sumOfSquares, std::size_t count) {
        levels.push_back(frameLevel(static_cast<double>(sumOfSquares) * scale,
                                    static_cast<std::int64_t>(count)));
    });
    return levels;
}

std::optional<IndexRange> LanguageSample::speechSpan(const std::vector<double>& levels,
                                                     std::int64_t sampleCount) {
    // The comparison is strict, so a frame at exactly -48 dB is not speech.
    const auto isSpeech = [](double level) { return level > speechFloorDb; };
    const auto first = std::find_if(levels.begin(), levels.end(), isSpeech);
    if (first == levels.end()) return std::nullopt;
    const auto last = std::find_if(levels.rbegin(), levels.rend(), isSpeech);
    const auto firstFrame = static_cast<std::int64_t>(first - levels.begin());
    // Converts the reverse iterator back to the forward index of the last loud frame. Example:
    // levels {-100, -47, -60, -20, -100} give frames 1 to 3, which is samples 320 to 1280.
    const auto lastFrame = static_cast<std::int64_t>(levels.rend() - last) - 1;
    return IndexRange{frameSamples * firstFrame,
                      std::min(sampleCount, frameSamples * (lastFrame + 1))};
}

std::optional<IndexRange> LanguageSample::speechSpan(std::int64_t sampleCount, const Read& read) {
    // A count of zero or less returns before read is called.
    if (sampleCount <= 0) return std::nullopt;
    std::vector<double> levels;
    for (std::int64_t blockStart = 0;; blockStart += windowSamples) {
        const std::int64_t blockEnd = std::min(blockStart + windowSamples, sampleCount);
        const auto samples = read(blockStart, blockEnd);
        // A block of the wrong length is refused, because its levels would shift every later
        // frame.
        if (static_cast<std::int64_t>(samples.size()) != blockEnd - blockStart)
            throw KavriRulesError::invalidValue();
        // A window of 480000 samples is exactly 1500 frames, so frames never straddle blocks and
        // the block levels concatenate to the whole-recording levels.
        const auto blockLevels =
            frameLevels(static_cast<std::int64_t>(samples.size()),
                        [&](std::int64_t i) { return samples[static_cast<std::size_t>(i)]; });
        levels.insert(levels.end(), blockLevels.begin(), blockLevels.end());
        // Stops after the block that reaches sampleCount, which may be shorter than one window.
        if (blockEnd == sampleCount) break;
    }
    return speechSpan(levels, sampleCount);
}

}  // namespace kavri
