/*
 * Cleans 16-bit PCM in two stages: a second-order recursive filter run once over the samples, then
 * overlapping frames in which FrameCleaner scales each frequency bin by a gain that falls as the
 * bin's power nears a fixed floor. apply runs both stages through StreamingCleaner, which holds
 * one frame of padded input and accumulators and writes each sample once its last frame is added.
 * highPassed and lowerFloor do the same arithmetic over whole float lists and are what the stream
 * is checked against. Every sum keeps one order, since any reordering changes the float results.
 */
#include "inference/engines/SpeakerNoiseReduction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "inference/engines/FFT.hpp"

namespace kavri {

namespace {

constexpr std::size_t frameLength = 512;
constexpr std::size_t hop = 128;
constexpr std::size_t leadingPad = 384;  // frameLength − hop: the first sample meets 4 frames
// Zeros after the samples, so the last frame starting below count + leadingPad still has 512
// values to read.
constexpr std::size_t trailingPad = 512;
constexpr std::size_t lowerBins = frameLength / 2;
constexpr float smallestGain = 0.25118864F;  // −12 dB
// Every sample position lies under four frames whose squared windows add to about 1.5, far above
// this; a weight below it gives 0 instead of a division by almost nothing.
constexpr float weightThreshold = 1e-6F;

struct HighPass {
    static constexpr float b0 = 0.9780305F;
    static constexpr float b1 = -1.956061F;
    static constexpr float a1 = 1.9555783F;
    static constexpr float a2 = -0.9565437F;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    float next(float x) {
        // The grouping fixes the order of the float additions; highPassed and the stream share
        // this struct, so their filtered values are identical.
        const float y = ((b0 * x + b1 * x1) + b0 * x2) + a1 * y1 + a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// One frame's spectral gain: window, forward transform, gains on the lower half mirrored to
// the upper, inverse transform. The frame's time samples are left in real().
class FrameCleaner {
  public:
    FrameCleaner() : fft_(frameLength) {
        for (std::size_t i = 0; i < frameLength; ++i) {
            // A periodic Hann window, i divided by 512 rather than 511, so four copies shifted by
            // 128 have squared windows that add to 1.5 at every position.
            window_[i] =
                0.5F - 0.5F * std::cos(static_cast<float>(i) * 6.2831855F * (1.0F / 512.0F));
            squaredWindow_[i] = window_[i] * window_[i];
        }
        float sum = 0;
        for (const float square : squaredWindow_) sum += square;
        // The squared window sums to 512 × 3/8 = 192, so the floor is about 0.00192 in units of
        // bin power.
        floor_ = 1e-5F * sum;
    }

    const std::array<float, frameLength>& squaredWindow() const { return squaredWindow_; }
    const std::array<float, frameLength>& window() const { return window_; }
    const std::array<float, frameLength>& real() const { return real_; }

    void clean(const float* padded) {
        for (std::size_t k = 0; k < frameLength; ++k) {
            real_[k] = padded[k] * window_[k];
            imaginary_[k] = 0;
        }
        fft_.transform(real_, imaginary_, false);
        // Without a branch: a bin of power 0 gives floor / 0 = +∞ and so the smallest gain,
        // as a silent bin must (the floor is above 0).
        for (std::size_t l = 0; l <= lowerBins; ++l) {
            const float power = real_[l] * real_[l] + imaginary_[l] * imaginary_[l];
            // For power = 2 × floor, 1 − 0.5 gives gain √0.5 ≈ 0.71; below about 1.07 × floor the
            // square root drops under 0.2512 and the smallest gain takes over.
            const float gain =
                std::max(smallestGain, std::sqrt(std::max(0.0F, 1.0F - floor_ / power)));
            real_[l] *= gain;
            imaginary_[l] *= gain;
        }
        // Bins 1..255 are copied conjugated into 511..257 instead of being scaled separately, so
        // the spectrum stays exactly conjugate-symmetric and the inverse's real part is the whole
        // frame; bins 0 and 256 were scaled in place above.
        for (std::size_t l = 1; l < lowerBins; ++l) {
            real_[frameLength - l] = real_[l];
            imaginary_[frameLength - l] = -imaginary_[l];
        }
        fft_.transform(real_, imaginary_, true);
    }

  private:
    FFT fft_;
    std::array<float, frameLength> window_{};
    std::array<float, frameLength> squaredWindow_{};
    float floor_ = 0;
    alignas(64) std::array<float, frameLength> real_{};
    alignas(64) std::array<float, frameLength> imaginary_{};
};

// Divides out the double windowing: with every gain 1, an interior sample gets x·Σw² / Σw² = x.
float normalised(float sum, float weight) {
    return weight > weightThreshold ? sum / weight : 0.0F;
}

void writeSample(float value, std::uint8_t* destination) {
    // std::round takes halves away from zero and the clamp runs before the integer cast, so 1.0 →
    // 32768 becomes 32767 rather than wrapping to −32768.
    const float scaled = std::round(value * 32768.0F);
    const float limited = std::clamp(scaled, -32768.0F, 32767.0F);
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(limited));
    destination[0] = static_cast<std::uint8_t>(bits & 0xFFU);
    destination[1] = static_cast<std::uint8_t>(bits >> 8U);
}

float readSample(const std::uint8_t* source) {
    const auto bits = static_cast<std::uint16_t>(source[0] | (source[1] << 8U));
    return static_cast<float>(static_cast<std::int16_t>(bits)) / 32768.0F;
}

// The frames of apply, streamed: the padded input of the current frame and the overlap-add
// accumulators of the positions it covers. A position is written out once the frame starting
// after it begins, having received every frame's contribution in frame order, exactly as in
// lowerFloor's whole-length accumulators.
class StreamingCleaner {
  public:
    StreamingCleaner(std::span<const std::uint8_t> pcm, std::vector<std::uint8_t>& output)
        : pcm_(pcm), output_(output), count_(pcm.size() / 2) {}

    void run() {
        fillPadded(0, frameLength);
        // Frame starts are every multiple of 128 below count + 384, the same set lowerFloor uses;
        // for 2 samples those are 0, 128, 256 and 384.
        for (std::size_t offset = 0; offset < count_ + leadingPad; offset += hop) {
            cleaner_.clean(padded_.data());
            const auto& frame = cleaner_.real();
            const auto& window = cleaner_.window();
            const auto& squares = cleaner_.squaredWindow();
            for (std::size_t k = 0; k < frameLength; ++k) {
                sums_[k] += frame[k] * window[k];
                weights_[k] += squares[k];
            }
            // Positions offset..offset+127 lie in no later frame, so they are final now and must
            // be written before advance shifts them out.
            emitFinished(offset);
            advance();
        }
    }

  private:
    // Padded positions [from, to) of the current frame, read from the high-pass in order.
    void fillPadded(std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            // filledPosition_ counts padded positions across the whole run, so the high-pass sees
            // each real sample once and in order; pad positions give 0 without touching its state.
            const std::size_t position = filledPosition_++;
            const bool inside = position >= leadingPad && position - leadingPad < count_;
            padded_[k] =
                inside ? highPass_.next(readSample(&pcm_[2 * (position - leadingPad)])) : 0.0F;
        }
    }

    void emitFinished(std::size_t offset) {
        for (std::size_t k = 0; k < hop; ++k) {
            const std::size_t position = offset + k;
            if (position < leadingPad || position - leadingPad >= count_) continue;
            writeSample(normalised(sums_[k], weights_[k]), &output_[2 * (position - leadingPad)]);
        }
    }

    void advance() {
        // Shifts by one hop so index k again means position offset + k; the freed tail restarts at
        // 0 for frames still to come.
        std::copy(sums_.begin() + hop, sums_.end(), sums_.begin());
        std::fill(sums_.end() - hop, sums_.end(), 0.0F);
        std::copy(weights_.begin() + hop, weights_.end(), weights_.begin());
        std::fill(weights_.end() - hop, weights_.end(), 0.0F);
        std::copy(padded_.begin() + hop, padded_.end(), padded_.begin());
        fillPadded(frameLength - hop, frameLength);
    }

    std::span<const std::uint8_t> pcm_;
    std::vector<std::uint8_t>& output_;
    std::size_t count_;
    std::size_t filledPosition_ = 0;
    HighPass highPass_;
    FrameCleaner cleaner_;
    std::array<float, frameLength> padded_{};
    std::array<float, frameLength> sums_{};
    std::array<float, frameLength> weights_{};
};

}  // namespace

std::vector<std::uint8_t> SpeakerNoiseReduction::apply(std::span<const std::uint8_t> pcm) {
    std::vector<std::uint8_t> output(pcm.begin(), pcm.end());
    if (pcm.size() < 4) return output;
    StreamingCleaner(pcm, output).run();
    return output;
}

std::vector<float> SpeakerNoiseReduction::highPassed(std::span<const float> samples) {
    std::vector<float> filtered;
    filtered.reserve(samples.size());
    HighPass highPass;
    for (const float sample : samples) filtered.push_back(highPass.next(sample));
    return filtered;
}

std::vector<float> SpeakerNoiseReduction::lowerFloor(std::span<const float> samples) {
    const std::size_t count = samples.size();
    // 384 zeros before and 512 after: the first sample lies under four frames and the last frame
    // reads a full 512 values.
    const std::size_t paddedCount = count + leadingPad + trailingPad;
    std::vector<float> padded(leadingPad, 0.0F);
    padded.reserve(paddedCount);
    padded.insert(padded.end(), samples.begin(), samples.end());
    padded.resize(paddedCount, 0.0F);
    std::vector<float> sums(paddedCount, 0.0F);
    std::vector<float> weights(paddedCount, 0.0F);
    FrameCleaner cleaner;
    for (std::size_t offset = 0; offset + frameLength <= paddedCount && offset < count + leadingPad;
         offset += hop) {
        cleaner.clean(&padded[offset]);
        for (std::size_t k = 0; k < frameLength; ++k) {
            sums[offset + k] += cleaner.real()[k] * cleaner.window()[k];
            weights[offset + k] += cleaner.squaredWindow()[k];
        }
    }
    std::vector<float> result(count);
    for (std::size_t k = 0; k < count; ++k) {
        result[k] = normalised(sums[k + leadingPad], weights[k + leadingPad]);
    }
    return result;
}

}  // namespace kavri
