/*
 * Pins down the protocol's shared words, its size limits and its timing rules. Each word is
 * compared letter for letter against fixed text. The limits are checked against the arithmetic of
 * the audio format. The lifetime, deadline and key-use rules are traced through edge cases, from
 * the smallest to the largest 64-bit durations and times.
 */
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"

namespace kavri {
namespace {

using Protocol = PrivateBetaOperationProtocol;
using Pairing = CompanionPrivateBetaWireProtocol;

// The words travel byte for byte; a changed letter makes the phone refuse everything.
TEST(PrivateBetaOperationProtocolTest, WordsOfBothProtocols) {
    const std::pair<std::string_view, std::string_view> words[] = {
        {Protocol::operationVersion, "kavri.private-beta-operation.v1"},
        {Protocol::wireVersion, "kavri.private-beta-operation-wire.v1"},
        {Protocol::canonicalProfile, "kavri.private-beta-operation-length-prefix-v1"},
        {Protocol::operationalALPN, "kavri-companion/1"},
        {Protocol::applicationAEADProfile, "aes-256-gcm-v1"},
        {Protocol::keyWrapProfile, "p256-hkdf-sha256-aes-256-gcm-v1"},
        {Protocol::signatureProfile, "ecdsa-p256-sha256-der-v1"},
        {Protocol::PCMEncodingProfile, "pcm-s16le-v1"},
        {Pairing::pairingVersion, "kavri.private-beta-pairing.v1"},
        {Pairing::pairingCanonicalProfile, "kavri.private-beta-pairing-length-prefix-v1"},
        {Pairing::pairingConfirmationVersion, "kavri.private-beta-pairing-confirmation.v1"},
        {Pairing::pairingConfirmationProfile, "sha256-first-40-bits-hex-v1"},
        {Pairing::sealedFrameVersion, "kavri.private-beta-sealed-frame.v1"},
    };
    for (const auto& [word, text] : words) EXPECT_EQ(word, text);
    // Compares addresses: the operation protocol hands back the pairing protocol's own set, not a
    // copy.
    EXPECT_EQ(&Protocol::requestedLocales(), &Pairing::requestedLocales());
}

TEST(PrivateBetaOperationProtocolTest, LimitsFollowFromTheAudioFormat) {
    // Four hours of 16 kHz mono 16-bit audio, in 10-second chunks.
    EXPECT_EQ(Protocol::maximumAnalysisBytes, Protocol::maximumDurationMilliseconds / 1000 *
                                                  Protocol::sampleRateHz * 2 *
                                                  Protocol::channelCount);
    // 1,440 chunks of 10 s make 14,400,000 ms, so a recording of the maximum length fills exactly
    // the chunk limit.
    EXPECT_EQ(Protocol::maximumChunkCount * Protocol::maximumPieceSeconds * 1000,
              Protocol::maximumDurationMilliseconds);
    // Chunk samples are counted at the recording rate: 480,000 samples over 10 s means 48,000 Hz.
    EXPECT_EQ(Protocol::maximumChunkSamples,
              Protocol::recordingSampleRateHz * Protocol::maximumPieceSeconds);
    // Two bytes per sample plus the 16-byte AES-GCM tag: 960,000 + 16 = 960,016.
    EXPECT_EQ(Protocol::maximumChunkCiphertextBytes, Protocol::maximumChunkSamples * 2 + 16);
    // The four-hour duration is above the floor: 14,400 + 18,000 = 32,400.
    EXPECT_EQ(Protocol::maximumRequestLifetime,
              Protocol::requestLifetime(Protocol::maximumDurationMilliseconds));
}

TEST(PrivateBetaOperationProtocolTest, TimingRulesFloorTheDurationAtOneHour) {
    constexpr auto minInt = std::numeric_limits<std::int64_t>::min();
    constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t durationMilliseconds;
        double lifetime;
        double deadline;
    };
    // Every duration up to one hour gives 3,600 + 18,000 = 21,600 and 3,600 + 300 = 3,900, and one
    // millisecond more adds 0.001 s. The largest int64 passes through the floor unchanged and
    // loses only precision when it becomes a double.
    const Case cases[] = {
        {minInt, 21'600.0, 3'900.0},
        {-1, 21'600.0, 3'900.0},
        {0, 21'600.0, 3'900.0},
        {1'800'000, 21'600.0, 3'900.0},
        {3'600'000, 21'600.0, 3'900.0},
        {3'600'001, 21'600.001, 3'900.001},
        {14'400'000, 32'400.0, 14'700.0},
        {maxInt, static_cast<double>(maxInt) / 1000.0 + 18'000.0,
         static_cast<double>(maxInt) / 1000.0 + 300.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Protocol::requestLifetime(c.durationMilliseconds), c.lifetime)
            << c.durationMilliseconds;
        EXPECT_DOUBLE_EQ(Protocol::jobDeadline(c.durationMilliseconds), c.deadline)
            << c.durationMilliseconds;
    }
    // Exact equality at the limit, not just near equality, because the header constant has to
    // match it.
    EXPECT_EQ(Protocol::requestLifetime(14'400'000), 32'400.0);
}

TEST(PrivateBetaOperationProtocolTest, KeyUseLimitIsTheShorterOfTimeLeftAndDeadline) {
    using std::chrono::milliseconds;
    constexpr UtcMilliseconds now{milliseconds(1'700'000'000'123)};
    constexpr std::int64_t halfHour = 1'800'000;
    // A day left exceeds the 3,900 s deadline of a half-hour job, so the deadline wins. With 100 s
    // left, the time left wins.
    EXPECT_EQ(Protocol::keyUseLimit(halfHour, now + milliseconds(86'400'000), now), 3'900.0);
    EXPECT_EQ(Protocol::keyUseLimit(halfHour, now + milliseconds(100'000), now), 100.0);
    EXPECT_EQ(Protocol::keyUseLimit(halfHour, now + milliseconds(1), now), 0.001);
    // An expiry that has been reached or passed clamps to 0, never to a negative value.
    EXPECT_EQ(Protocol::keyUseLimit(halfHour, now, now), 0.0);
    EXPECT_EQ(Protocol::keyUseLimit(halfHour, now - milliseconds(5'000), now), 0.0);
    EXPECT_EQ(Protocol::keyUseLimit(14'400'000, now + milliseconds(86'400'000), now), 14'700.0);
    constexpr auto minInt = std::numeric_limits<std::int64_t>::min();
    constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
    // minInt minus maxInt would overflow as int64. As doubles it is about -1.8e16 s, which clamps
    // to 0; the reverse is huge and positive and is capped at the 3,900 s deadline.
    EXPECT_EQ(Protocol::keyUseLimit(halfHour, UtcMilliseconds(milliseconds(minInt)),
                                    UtcMilliseconds(milliseconds(maxInt))),
              0.0);
    EXPECT_EQ(Protocol::keyUseLimit(halfHour, UtcMilliseconds(milliseconds(maxInt)),
                                    UtcMilliseconds(milliseconds(minInt))),
              3'900.0);
}

}  // namespace
}  // namespace kavri
