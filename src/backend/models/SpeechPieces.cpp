/*
 * Finds speech in 16 kHz PCM by loudness and cuts it into sample ranges. cut() measures a dB level
 * per 20 ms frame and picks a threshold from the spread of levels. It joins loud frames into runs
 * and gathers runs that fit one 28 s piece into groups. Longer groups are split at quiet frames,
 * and the frames become padded sample ranges. All state is local to each call.
 */
#include "backend/models/SpeechPieces.hpp"

#include <algorithm>
#include <cmath>

#include "rules/language/Pcm16Frames.hpp"

namespace kavri {

namespace {

constexpr std::size_t frameSamples = 320;
constexpr double speechFloorDb = -48.0;
constexpr double silenceDb = -100.0;
constexpr double thresholdFloorDb = -60.0;
constexpr double thresholdHeadroomDb = 10.0;
constexpr double thresholdPosition = 0.3;
constexpr std::int64_t bridgedGapFrames = 25;
constexpr std::int64_t shortestRunFrames = 8;
constexpr std::int64_t earliestCutFrames = 100;
constexpr auto longestPieceFrames = static_cast<std::int64_t>(
    SpeechPieces::maximumSeconds * SpeechPieces::sampleRate / frameSamples);
constexpr auto padSamples =
    static_cast<std::int64_t>(SpeechPieces::padSeconds * SpeechPieces::sampleRate + 0.5);
static_assert(longestPieceFrames == 1400 && padSamples == 3200);

// Full scale is 32768, so a constant amplitude of 16384 is 0.5, about -6 dB, and an amplitude of 1
// is about -90.3 dB.
double frameLevel(std::int64_t sumOfSquares, std::size_t count) {
    const double rms = std::sqrt(static_cast<double>(sumOfSquares) / static_cast<double>(count));
    const double level = rms / 32768.0;
    if (level == 0) return silenceDb;
    return std::max(20.0 * std::log10(level), silenceDb);
}

// Frame ranges, end exclusive.
struct FrameRange {
    std::int64_t first;
    std::int64_t end;
};

struct PlannedPiece {
    FrameRange frames;
    bool padBefore;
    bool padAfter;
};

// Between the quiet (10th percentile) and the loud (95th percentile) level, but at least the
// floor and at least the headroom below the loud level.
double speechThreshold(const std::vector<double>& levels) {
    std::vector<double> sorted(levels);
    const std::size_t n = sorted.size();
    // cut() returns early unless some frame is loud, so n is at least 1 and n - 1 cannot wrap.
    // With 100 frames, quiet is the 11th lowest level and loud the 96th.
    const std::size_t quietAt = n / 10, loudAt = std::min(95 * n / 100, n - 1);
    // Two selections give the same values as a full sort, in linear time.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(loudAt),
                     sorted.end());
    const double loud = sorted[loudAt];
    // After the first selection nothing before loudAt is louder than loud, so quiet is selected
    // within that prefix. When quietAt equals loudAt, as with a single frame, the prefix is empty
    // and loud stands in.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(quietAt),
                     sorted.begin() + static_cast<std::ptrdiff_t>(loudAt));
    const double quiet = quietAt == loudAt ? loud : sorted[quietAt];
    double threshold = quiet + thresholdPosition * (loud - quiet);
    if (threshold < thresholdFloorDb) threshold = thresholdFloorDb;
    // The headroom cap comes last and overrides the floor. Quiet -100 and loud -45 give -83.5,
    // which is raised to -60 and then lowered to -55.
    if (threshold > loud - thresholdHeadroomDb) threshold = loud - thresholdHeadroomDb;
    return threshold;
}

// Runs of speech frames bridging gaps of fewer than 25 frames; each ends on a speech frame.
std::vector<FrameRange> speechRuns(const std::vector<double>& levels, double threshold) {
    std::vector<FrameRange> runs;
    bool open = false;
    for (std::int64_t frame = 0; frame < static_cast<std::int64_t>(levels.size()); ++frame) {
        const double level = levels[static_cast<std::size_t>(frame)];
        if (!(level > speechFloorDb && level > threshold)) continue;
        // end is one past the last speech frame, so frame - end counts the silent frames. Speech
        // ending at frame 104 (end 105) and resuming at 129 leaves a gap of 24, which is bridged.
        if (open && frame - runs.back().end < bridgedGapFrames) {
            runs.back().end = frame + 1;
        } else {
            runs.push_back({frame, frame + 1});
            open = true;
        }
    }
    // Short runs are dropped only after bridging, so bursts under 8 frames survive when gaps under
    // 25 join them.
    std::erase_if(runs,
                  [](const FrameRange& run) { return run.end - run.first < shortestRunFrames; });
    return runs;
}

// Runs that end within 1,400 frames of a group's first frame join that group.
std::vector<FrameRange> groups(const std::vector<FrameRange>& runs) {
    std::vector<FrameRange> grouped;
    for (const auto& run : runs) {
        // A single run longer than 1400 frames still forms its own group, so groups can exceed the
        // limit. planGroup splits them.
        if (!grouped.empty() && run.end - grouped.back().first <= longestPieceFrames) {
            grouped.back().end = run.end;
        } else {
            grouped.push_back(run);
        }
    }
    return grouped;
}

// The latest frame with the lowest level among frames first ... last (inclusive).
std::int64_t quietestFrame(const std::vector<double>& levels, std::int64_t first,
                           std::int64_t last) {
    std::int64_t quietest = first;
    for (std::int64_t frame = first + 1; frame <= last; ++frame) {
        if (levels[static_cast<std::size_t>(frame)] <= levels[static_cast<std::size_t>(quietest)])
            quietest = frame;
    }
    return quietest;
}

void planGroup(const std::vector<double>& levels, FrameRange group,
               std::vector<PlannedPiece>& planned) {
    if (group.end - group.first <= longestPieceFrames) {
        planned.push_back({group, true, true});
        return;
    }
    // Each cut is sought 100 to 1399 frames past the previous one, and only while more than 1400
    // frames remain, so the search stays inside the group. Example: the group 50 to 3050 is cut at
    // 800, then at 1900, and the last piece holds 1150 frames. Only the group's outer edges are
    // padded.
    std::int64_t cutAt = group.first;
    while (group.end - cutAt > longestPieceFrames) {
        const std::int64_t next =
            quietestFrame(levels, cutAt + earliestCutFrames, cutAt + longestPieceFrames - 1);
        planned.push_back({{cutAt, next}, cutAt == group.first, false});
        cutAt = next;
    }
    planned.push_back({{cutAt, group.end}, false, true});
}

std::vector<IndexRange> sampleRanges(const std::vector<PlannedPiece>& planned,
                                     std::int64_t sampleCount) {
    constexpr auto frame = static_cast<std::int64_t>(frameSamples);
    std::vector<IndexRange> ranges;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const auto& piece = planned[i];
        std::int64_t start = piece.frames.first * frame;
        std::int64_t end = std::min(piece.frames.end * frame, sampleCount);
        if (piece.padBefore) {
            const std::int64_t previousEnd = i > 0 ? planned[i - 1].frames.end * frame : 0;
            // Padding reaches back at most 3200 samples, and no further than the midpoint to the
            // previous piece's unpadded end (0 for the first piece). A piece at frame 100 (sample
            // 32000) starts at max(16000, 28800) = 28800.
            start = std::max((previousEnd + start) / 2, start - padSamples);
            if (start < 1) start = 0;
        }
        if (piece.padAfter) {
            const std::int64_t nextStart =
                i + 1 < planned.size() ? planned[i + 1].frames.first * frame : sampleCount;
            // This midpoint rounds up while a start's rounds down, so neighbours could overlap.
            // With end 1000 and next start 1001, this end becomes 1001 and the next start 1000,
            // which the clamp below lifts to 1001.
            end = std::min({(end + nextStart + 1) / 2, end + padSamples, sampleCount});
        }
        if (!ranges.empty()) start = std::max(start, ranges.back().end);
        // A range clamped to nothing is dropped, so no range is empty.
        if (start < end) ranges.push_back({start, end});
    }
    return ranges;
}

}  // namespace

std::vector<double> SpeechPieces::frameLevels(std::span<const std::uint8_t> pcm) {
    std::vector<double> levels;
    levels.reserve((pcm.size() / 2 + frameSamples - 1) / frameSamples);
    forEachPcm16Frame(pcm, frameSamples, [&](std::int64_t sumOfSquares, std::size_t count) {
        levels.push_back(frameLevel(sumOfSquares, count));
    });
    return levels;
}

bool SpeechPieces::holdsSpeech(std::span<const std::uint8_t> pcm) {
    const auto levels = frameLevels(pcm);
    return std::any_of(levels.begin(), levels.end(),
                       [](double level) { return level > speechFloorDb; });
}

std::vector<IndexRange> SpeechPieces::cut(std::span<const std::uint8_t> pcm) {
    const auto levels = frameLevels(pcm);
    // This check also covers empty audio and keeps speechThreshold from ever seeing no levels.
    if (std::none_of(levels.begin(), levels.end(),
                     [](double level) { return level > speechFloorDb; }))
        return {};
    std::vector<PlannedPiece> planned;
    for (const auto& group : groups(speechRuns(levels, speechThreshold(levels))))
        planGroup(levels, group, planned);
    return sampleRanges(planned, static_cast<std::int64_t>(pcm.size() / 2));
}

}  // namespace kavri
