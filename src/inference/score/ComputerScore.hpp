#pragma once
// How well this computer can run the local speech and notes models, on a scale of 100 points:
// graphics (at most 50), memory (25), processor (15) and free disk (10). A pure function of
// the facts; it cannot fail.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/score/ComputeDevice.hpp"
#include "inference/score/ComputerFacts.hpp"
#include "inference/score/ComputerScoreTier.hpp"

namespace kavri {

class ComputerScore {
  public:
    enum class Part { gpu, memory, cpu, disk };

    struct Parts {
        static constexpr std::array<Part, 4> allCases = {Part::gpu, Part::memory, Part::cpu,
                                                         Part::disk};
        // The case name ("gpu").
        static std::string_view rawValue(Part part) noexcept;
        // "Graphics", "Memory", "Processor", "Free disk".
        static std::string_view displayName(Part part) noexcept;
        // 50, 25, 15, 10.
        static int maximum(Part part) noexcept;
    };

    // One scored part and the measured fact behind its points, as printed.
    struct Scored {
        Part part;
        int points;
        int maximum;
        std::string fact;
        bool operator==(const Scored&) const = default;
    };

    // The graphics part's points, fact and the device that earned them (none when no device
    // was graded).
    struct GpuPoints {
        int points;
        std::string fact;
        std::optional<ComputeDevice> device;
        bool operator==(const GpuPoints&) const = default;
    };

    explicit ComputerScore(ComputerFacts facts);

    // The four parts, always in the order gpu, memory, cpu, disk.
    const std::array<Scored, 4>& parts() const noexcept { return parts_; }
    // The sum of the parts' points, 0 to 100.
    int score() const noexcept { return score_; }
    ComputerScoreTier tier() const noexcept { return tier_; }
    // The facts that were scored, kept whole.
    const ComputerFacts& facts() const noexcept { return facts_; }
    // The device that earned the graphics points; absent when no device was graded.
    const std::optional<ComputeDevice>& graphics() const noexcept { return graphics_; }

    // The printable lines: one per part, one per NPU found, then the score line. Numbers with a
    // fraction use "." whatever the locale.
    std::vector<std::string> plainLines() const;

    // The graphics part of a device list: the first device with the most points wins.
    static GpuPoints gpuPoints(const std::vector<ComputeDevice>& devices);

    bool operator==(const ComputerScore&) const = default;

  private:
    std::array<Scored, 4> parts_;
    int score_;
    ComputerScoreTier tier_;
    ComputerFacts facts_;
    std::optional<ComputeDevice> graphics_;
};

}  // namespace kavri
