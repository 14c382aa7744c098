#pragma once
// The sealed operation protocol's version words, profile names, audio format, limits and timing
// rules. Pure values; any thread.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

struct PrivateBetaOperationProtocol {
    // The words both protocols share are the pairing protocol's, so the two cannot drift apart.
    static constexpr std::string_view operationVersion =
        CompanionPrivateBetaWireProtocol::operationVersion;
    static constexpr std::string_view wireVersion = "kavri.private-beta-operation-wire.v1";
    static constexpr std::string_view canonicalProfile =
        CompanionPrivateBetaWireProtocol::operationCanonicalProfile;
    static constexpr std::string_view operationalALPN =
        CompanionPrivateBetaWireProtocol::operationalALPN;
    static constexpr std::string_view applicationAEADProfile =
        CompanionPrivateBetaWireProtocol::applicationAEADProfile;
    static constexpr std::string_view keyWrapProfile =
        CompanionPrivateBetaWireProtocol::keyWrapProfile;
    static constexpr std::string_view signatureProfile = "ecdsa-p256-sha256-der-v1";
    static constexpr std::string_view PCMEncodingProfile = "pcm-s16le-v1";

    static constexpr std::int64_t sampleRateHz = PrivateBetaOperationStages::speechSampleRateHz;
    static constexpr std::int64_t channelCount = 1;
    static constexpr std::int64_t maximumDurationMilliseconds = 14'400'000;
    static constexpr std::int64_t maximumAnalysisBytes = 460'800'000;
    static constexpr std::int64_t maximumPieceSeconds = 10;
    static constexpr std::int64_t maximumChunkCount = 1'440;
    // Seconds.
    static constexpr double maximumRequestLifetime = 32'400.0;
    static constexpr std::int64_t maximumSegmentCount = 16'384;
    static constexpr std::int64_t maximumSpeakerTurnCount = 32'768;
    static constexpr std::int64_t recordingSampleRateHz =
        PrivateBetaOperationStages::recordingSampleRateHz;
    static constexpr std::int64_t maximumChunkSamples = 480'000;
    static constexpr std::int64_t maximumChunkCiphertextBytes = 960'016;

    // The languages a request may ask for; the very set the pairing protocol names.
    static const std::set<std::string, std::less<>>& requestedLocales();

    // Seconds a request of this duration may live from creation to expiry: the duration, floored
    // at one hour, plus five hours.
    static double requestLifetime(std::int64_t durationMilliseconds) noexcept;
    // Seconds a job of this duration may run: the duration, floored at one hour, plus five minutes.
    static double jobDeadline(std::int64_t durationMilliseconds) noexcept;
    // Seconds from now that a job's request key may still be used: the smaller of the time left
    // until expiry and the job deadline, never below 0.
    static double keyUseLimit(std::int64_t durationMilliseconds, UtcMilliseconds expiresAt,
                              UtcMilliseconds now) noexcept;
};

}  // namespace kavri
