/*
 * Turns measured computer facts into four scored parts, a total and a tier, and prints them. The
 * constructor grades the devices through gpuPoints and scores memory, processor and disk by fixed
 * thresholds. It stores each part with its maximum and printed fact, then sums the points.
 * plainLines only formats what the constructor stored.
 */
#include "inference/score/ComputerScore.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kavri {

namespace {

constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;

constexpr std::array<std::string_view, 4> partRawValues = {"gpu", "memory", "cpu", "disk"};
constexpr std::array<std::string_view, 4> partDisplayNames = {"Graphics", "Memory", "Processor",
                                                              "Free disk"};
// The maxima sum to 100, which bounds the total score.
constexpr std::array<int, 4> partMaxima = {50, 25, 15, 10};

// bytes / 2^30 with one digit after a "." decimal point, rounded as printf's "%.1f" rounds.
// to_chars never consults the locale, so a comma-decimal locale cannot change the text.
std::string gibibytes(std::uint64_t bytes) {
    char buffer[64];
    // For example, 11811160064 bytes is exactly 11 GiB and prints as "11.0 GiB".
    const double value = static_cast<double>(bytes) / static_cast<double>(gibibyte);
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr) + " GiB";
}

// Thresholds are inclusive: a separate card with exactly 8 GiB gets 45, and one with 7.9 GiB gets
// 35. Every graded device earns at least 10 points.
int graphicsPoints(GraphicsGrade grade, std::uint64_t totalBytes) {
    switch (grade) {
        case GraphicsGrade::separateCard:
            if (totalBytes >= 12 * gibibyte) return 50;
            if (totalBytes >= 8 * gibibyte) return 45;
            if (totalBytes >= 6 * gibibyte) return 35;
            return 20;
        case GraphicsGrade::workingSet:
            if (totalBytes >= 12 * gibibyte) return 35;
            if (totalBytes >= 8 * gibibyte) return 30;
            return 15;
        case GraphicsGrade::builtIn:
            return 10;
    }
    // Reached only for a grade outside the three named cases.
    return 0;
}

// For example "NVIDIA GeForce RTX 4070, CUDA, 11.0 GiB". The memory is left out when totalBytes is
// absent.
std::string graphicsFact(const ComputeDevice& device) {
    std::string fact =
        device.name() + ", " + std::string(ComputeBackends::plainName(device.backend()));
    if (const auto total = device.totalBytes()) fact += ", " + gibibytes(*total);
    return fact;
}

int memoryPoints(std::uint64_t bytes) {
    if (bytes >= 32 * gibibyte) return 25;
    if (bytes >= 16 * gibibyte) return 20;
    if (bytes >= 12 * gibibyte) return 12;
    if (bytes >= 8 * gibibyte) return 6;
    return 0;
}

int processorPoints(std::int64_t cores, std::optional<bool> avx2) {
    // Only a known lack of AVX2 caps the points at 3. Unknown AVX2 lets the core count decide, and
    // unknown cores (0) also give 3.
    if (avx2 == false) return 3;
    if (cores >= 12) return 15;
    if (cores >= 8) return 12;
    if (cores >= 6) return 9;
    if (cores >= 4) return 6;
    return 3;
}

std::string processorFact(std::int64_t cores, std::optional<bool> avx2) {
    return std::to_string(cores) + " physical cores" + (avx2 == false ? ", no AVX2" : "");
}

int diskPoints(std::int64_t bytes) {
    // bytes is signed, and the thresholds are cast so the comparison stays signed; any negative
    // value falls through to 0 points.
    if (bytes >= static_cast<std::int64_t>(30 * gibibyte)) return 10;
    if (bytes >= static_cast<std::int64_t>(15 * gibibyte)) return 5;
    return 0;
}

std::string diskFact(std::int64_t bytes) {
    // Negative counts are clamped to 0 before the unsigned cast, so they print as "0.0 GiB free"
    // rather than a huge number.
    return gibibytes(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0))) + " free";
}

ComputerScore::Scored scored(ComputerScore::Part part, int points, std::string fact) {
    return {part, points, ComputerScore::Parts::maximum(part), std::move(fact)};
}

}  // namespace

std::string_view ComputerScore::Parts::rawValue(Part part) noexcept {
    return partRawValues[static_cast<std::size_t>(part)];
}

std::string_view ComputerScore::Parts::displayName(Part part) noexcept {
    return partDisplayNames[static_cast<std::size_t>(part)];
}

int ComputerScore::Parts::maximum(Part part) noexcept {
    return partMaxima[static_cast<std::size_t>(part)];
}

ComputerScore::GpuPoints ComputerScore::gpuPoints(const std::vector<ComputeDevice>& devices) {
    // Strict "greater" keeps the earlier device on a tie. Ungraded devices are skipped, and an
    // absent totalBytes counts as 0, so a separate card of unknown size earns 20. Since graded
    // devices earn at least 10, device stays none only when nothing was graded.
    GpuPoints best{0, "no usable GPU", std::nullopt};
    for (const auto& device : devices) {
        const auto grade = device.graphicsGrade();
        if (!grade) continue;
        const int points = graphicsPoints(*grade, device.totalBytes().value_or(0));
        if (points > best.points) best = {points, graphicsFact(device), device};
    }
    return best;
}

ComputerScore::ComputerScore(ComputerFacts facts) : facts_(std::move(facts)) {
    // Reads from facts_, the member already moved into, not from the moved-from parameter.
    auto gpu = gpuPoints(facts_.devices);
    parts_ = {
        scored(Part::gpu, gpu.points, std::move(gpu.fact)),
        scored(Part::memory, memoryPoints(facts_.memoryBytes), gibibytes(facts_.memoryBytes)),
        scored(Part::cpu, processorPoints(facts_.physicalCores, facts_.avx2),
               processorFact(facts_.physicalCores, facts_.avx2)),
        scored(Part::disk, diskPoints(facts_.freeDiskBytes), diskFact(facts_.freeDiskBytes)),
    };
    graphics_ = std::move(gpu.device);
    score_ = 0;
    for (const auto& part : parts_) score_ += part.points;
    tier_ = ComputerScoreTiers::of(score_);
}

// Lines look like "Memory: 16.0 GiB: 20 of 25". The reservation counts four parts, the NPUs and
// the score line.
std::vector<std::string> ComputerScore::plainLines() const {
    std::vector<std::string> lines;
    lines.reserve(parts_.size() + facts_.npus.size() + 1);
    for (const auto& part : parts_) {
        lines.push_back(std::string(Parts::displayName(part.part)) + ": " + part.fact + ": " +
                        std::to_string(part.points) + " of " + std::to_string(part.maximum));
    }
    for (const auto& npu : facts_.npus)
        lines.push_back("NPU: " + npu + ": found, not used yet: 0 points");
    lines.push_back("Score: " + std::to_string(score_) + " of 100, " +
                    std::string(ComputerScoreTiers::displayName(tier_)));
    return lines;
}

}  // namespace kavri
