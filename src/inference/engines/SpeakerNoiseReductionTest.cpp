/*
 * Checks SpeakerNoiseReduction on short inputs, a stored input and output pair, its own
 * whole-length reference, silence, clipping, a constant level and two sine tones, plus the FFT it
 * uses. Helpers pack integer samples into little-endian 16-bit bytes and back, turn bytes into
 * floats scaled by 1/32768, and build repeatable noise and 16 kHz tones. The
 * streamed-against-whole test demands exact equality, so any change to the order of float
 * operations in apply or the reference steps shows there.
 */
#include "inference/engines/SpeakerNoiseReduction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "inference/engines/FFT.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri {
namespace {

std::vector<std::uint8_t> noisePcmOf(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> bytes;
    for (const std::int32_t sample : samples) {
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFFU));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8U));
    }
    return bytes;
}

std::int32_t noiseSampleAt(const std::vector<std::uint8_t>& pcm, std::size_t index) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8U)));
}

std::vector<float> noiseFloatsOf(const std::vector<std::uint8_t>& pcm) {
    std::vector<float> floats;
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
        floats.push_back(static_cast<float>(noiseSampleAt(pcm, i)) / 32768.0F);
    }
    return floats;
}

// Xorshift steps from a fixed seed, so each run gets the same samples; state % (2a + 1) − a spans
// −a..a, for example −20000..20000 at amplitude 20000.
std::vector<std::int32_t> noiseSeededSamples(std::size_t count, std::int32_t amplitude) {
    std::vector<std::int32_t> samples;
    std::uint32_t state = 2463534242U;
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13U;
        state ^= state >> 17U;
        state ^= state << 5U;
        samples.push_back(static_cast<std::int32_t>(state % (2U * amplitude + 1)) - amplitude);
    }
    return samples;
}

// Sample i sits at time i / 16000 seconds, the 16 kHz rate apply assumes.
std::vector<float> noiseTone(std::size_t count, double hertz, double amplitude) {
    std::vector<float> tone;
    for (std::size_t i = 0; i < count; ++i) {
        tone.push_back(static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 16000)));
    }
    return tone;
}

double noiseRms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(SpeakerNoiseReductionTest, InputsOfFewerThanTwoSamplesComeBackUnchanged) {
    for (const auto& input :
         std::vector<std::vector<std::uint8_t>>{{}, {0x12}, {0x00, 0x80}, {0xFF, 0x7F, 0x55}}) {
        EXPECT_EQ(SpeakerNoiseReduction::apply(input), input);
    }
}

TEST(SpeakerNoiseReductionTest, MixedSignalMatchesIndependentlyComputedSamples) {
    const Json vector = testing::testDataJson("speakers/noise_reduction_mixed.json");
    const auto input = testing::hexBytes(vector.at("input"));
    const auto expected = testing::hexBytes(vector.at("output"));
    const auto output = SpeakerNoiseReduction::apply(input);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_EQ(output.back(), input.back());  // the odd trailing byte
    std::size_t differing = 0;
    for (std::size_t i = 0; i < input.size() / 2; ++i) {
        // Each sample may be off by 1, and fewer than one in 100 may differ at all, since
        // input.size() / 200 bytes equals samples / 100.
        EXPECT_LE(std::abs(noiseSampleAt(output, i) - noiseSampleAt(expected, i)), 1) << i;
        differing += noiseSampleAt(output, i) != noiseSampleAt(expected, i) ? 1 : 0;
    }
    EXPECT_LT(differing, input.size() / 200);
}

// apply streams the frames; its samples must be exactly those of the whole-length steps.
TEST(SpeakerNoiseReductionTest, StreamedFramesEqualTheWholeLengthSteps) {
    // Counts around the hop of 128, the leading pad of 384 and the frame of 512, where an
    // off-by-one in the stream's start, emit or shift would show.
    for (const std::size_t count : {2U, 3U, 127U, 128U, 129U, 384U, 511U, 512U, 513U, 4000U}) {
        const auto input = noisePcmOf(noiseSeededSamples(count, 20000));
        const auto whole = SpeakerNoiseReduction::lowerFloor(
            SpeakerNoiseReduction::highPassed(noiseFloatsOf(input)));
        const auto output = SpeakerNoiseReduction::apply(input);
        ASSERT_EQ(output.size(), input.size());
        for (std::size_t i = 0; i < count; ++i) {
            // The same rounding and clamp as writeSample, so only the float arithmetic is
            // compared.
            const float rounded = std::clamp(std::round(whole[i] * 32768.0F), -32768.0F, 32767.0F);
            ASSERT_EQ(noiseSampleAt(output, i), static_cast<std::int32_t>(rounded))
                << count << " samples, at " << i;
        }
    }
}

TEST(SpeakerNoiseReductionTest, SilenceStaysSilent) {
    // 6001 zero bytes, an odd count: zero bins stay zero whatever their gain, and the odd byte is
    // copied.
    const std::vector<std::uint8_t> silence(6001, 0);
    EXPECT_EQ(SpeakerNoiseReduction::apply(silence), silence);
}

TEST(SpeakerNoiseReductionTest, FullScaleOvershootIsLimitedNotWrapped) {
    // A full-scale square wave overshoots past full scale through the filters.
    std::vector<std::int32_t> square;
    // Switches every 40 samples, a period of 80 samples.
    for (std::size_t i = 0; i < 4000; ++i) square.push_back((i / 40) % 2 == 0 ? 32767 : -32768);
    const auto input = noisePcmOf(square);
    const auto whole =
        SpeakerNoiseReduction::lowerFloor(SpeakerNoiseReduction::highPassed(noiseFloatsOf(input)));
    const auto output = SpeakerNoiseReduction::apply(input);
    std::size_t overshoots = 0;
    for (std::size_t i = 0; i < square.size(); ++i) {
        // At 32767.5 and above the rounded value is 32768, which a cast without the clamp would
        // wrap to −32768.
        if (whole[i] * 32768.0F >= 32767.5F) {
            ++overshoots;
            EXPECT_EQ(noiseSampleAt(output, i), 32767) << i;
        }
        if (whole[i] * 32768.0F < -32768.5F) {
            EXPECT_EQ(noiseSampleAt(output, i), -32768) << i;
        }
    }
    // Proves the case was reached, so the check above was not empty.
    EXPECT_GT(overshoots, 0U);
}

TEST(SpeakerNoiseReductionTest, ConstantInputDecaysTowardsZero) {
    const auto input = noisePcmOf(std::vector<std::int32_t>(16000, 10000));
    const auto output = SpeakerNoiseReduction::apply(input);
    // Sample 10 still carries the level because the high-pass starts from a zero state; by sample
    // 8000, half a second in, the constant has decayed to within ±2.
    EXPECT_GT(std::abs(noiseSampleAt(output, 10)), 1000);
    for (std::size_t i = 8000; i < 16000; ++i)
        EXPECT_LE(std::abs(noiseSampleAt(output, i)), 2) << i;
}

TEST(SpeakerNoiseReductionTest, LoudToneKeepsItsLevelAndAToneUnderTheFloorLoses12Decibels) {
    const auto loud = noiseTone(16000, 1000, 0.5);
    // lowerFloor alone, without the high-pass. A 1 kHz tone falls exactly on bin 32; at amplitude
    // 0.5 its bin magnitude is about 0.5 × 512 / 4 = 64, power 4096, far above the 0.00192 floor,
    // so the gain is nearly 1.
    const auto loudOut = SpeakerNoiseReduction::lowerFloor(loud);
    EXPECT_NEAR(noiseRms(loudOut, 2000, 14000) / noiseRms(loud, 2000, 14000), 1.0, 0.01);
    const auto quiet = noiseTone(16000, 1000, 0.0001);
    // At amplitude 0.0001 that bin's power is about 1.6e-4, below the floor, so it gets the
    // 0.25118864 gain; measuring over 2000..14000 keeps clear of the edges.
    const auto quietOut = SpeakerNoiseReduction::lowerFloor(quiet);
    EXPECT_NEAR(noiseRms(quietOut, 2000, 14000) / noiseRms(quiet, 2000, 14000), 0.25118864, 0.002);
}

TEST(SpeakerNoiseReductionTest, FourierTransformMatchesTheDefinitionAndInvertsItself) {
    const FFT fft(16);
    std::vector<float> real(16);
    std::vector<float> imaginary(16);
    for (std::size_t i = 0; i < 16; ++i) {
        real[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i)) + 0.1 * i);
        imaginary[i] = static_cast<float>(std::cos(1.3 * static_cast<double>(i)));
    }
    const auto originalReal = real;
    const auto originalImaginary = imaginary;
    // The forward transform must match the e^(−2πikm/N) sum below, and the inverse must give back
    // the inputs, so it carries the 1/N scaling.
    fft.transform(real, imaginary, false);
    for (std::size_t k = 0; k < 16; ++k) {
        std::complex<double> sum;
        for (std::size_t m = 0; m < 16; ++m) {
            sum += std::complex<double>(originalReal[m], originalImaginary[m]) *
                   std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * m) / 16);
        }
        EXPECT_NEAR(real[k], sum.real(), 1e-4) << k;
        EXPECT_NEAR(imaginary[k], sum.imag(), 1e-4) << k;
    }
    fft.transform(real, imaginary, true);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(real[i], originalReal[i], 1e-5);
        EXPECT_NEAR(imaginary[i], originalImaginary[i], 1e-5);
    }
}

}  // namespace
}  // namespace kavri
