#pragma once
// How fast each transcription route (a catalog package, by its backend id) runs on this
// computer, as a speed factor: seconds of audio per second of work. Measured factors come from
// the runs kept in "route-speeds.json" in the state folder ({"runs": route → device → factors,
// oldest first, at most keptRuns; "schema": schema}, sorted keys), shared by every program and
// written under the lock file "route-speeds.lock"; an unmeasured route falls back to the
// accelerator selection's baseline. A route's device is the kept backend text of its runner's
// engine, "cpu" for an engine that no kept accelerator choice names (it runs on the processor).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/KeptGpuEngines.hpp"
#include "backend/models/ModelCatalog.hpp"

namespace kavri {

// Why language routing took a route: the computer score alone, or the route's speed, fast or
// slow, on a device.
struct RouteReason {
    enum class Kind { score, fast, slow };

    Kind kind = Kind::score;
    std::optional<std::string> device{};
    std::optional<double> speed{};
    bool measured = false;

    // "score", "fast", "slow".
    static std::string_view rawValue(Kind kind) noexcept;
    bool operator==(const RouteReason&) const = default;
};

struct RouteSpeeds {
    using Devices = KeptGpuEngines::Backends;  // engine name → kept backend text
    using Factors = std::map<std::string, double, std::less<>>;
    using Measured = std::map<std::string, Factors, std::less<>>;  // route → device → factor
    using Baselines = KeptGpuEngines::Baselines;                   // route → baseline factor
    // route → device → kept factors, oldest first.
    using Runs =
        std::map<std::string, std::map<std::string, std::vector<double>, std::less<>>, std::less<>>;

    // A route's speed on its device, measured or a baseline.
    struct Speed {
        double factor = 0;
        std::string device{};
        bool measured = false;

        bool operator==(const Speed&) const = default;
    };

    static constexpr std::string_view fileName = "route-speeds.json";
    static constexpr std::string_view lockFileName = "route-speeds.lock";
    static constexpr std::string_view schema = "kavri.route-speeds.v2";
    static constexpr double leastMeasuredAudioSeconds = 60;  // shorter recordings are not measured
    static constexpr std::size_t keptRuns = 3;               // the newest runs per route and device
    static constexpr std::size_t slowRunsToDemote = 2;  // kept runs a slow factor needs to count
    static constexpr std::chrono::milliseconds lockWait{5000};
    static constexpr std::chrono::milliseconds lockRetryInterval{10};

    Devices devices{};
    Measured measured{};
    Baselines baselines{};

    // No devices, no measurements, no baselines.
    static const RouteSpeeds none;

    // This computer's speeds: the kept engines' backends (the processor for every engine without
    // a kept choice) and baselines, and the factors decided from the kept runs. Never throws but
    // for lack of memory. Any thread.
    static RouteSpeeds read(const std::filesystem::path& stateDirectory);

    // Keeps one measured run of route on device (the kept backend text of the route's engine):
    // nothing happens below leastMeasuredAudioSeconds of audio or without work above 0 seconds;
    // otherwise the factor audioSeconds / workSeconds, rounded to one decimal, is appended under
    // the lock file to the kept runs, keeping the newest keptRuns. The lock is tried every
    // lockRetryInterval; after wait, or when it cannot be taken at all, the file is written
    // without it and a warning is logged (two writers may then lose a run). A run that cannot be
    // written is lost with a warning, the old file staying. Never throws. Any thread.
    static void record(std::string_view route, std::string_view device, double audioSeconds,
                       double workSeconds, const std::filesystem::path& stateDirectory,
                       std::chrono::milliseconds wait = lockWait) noexcept;

    // The measured factor of each route and device: the best of its newest keptRuns runs, kept
    // when it is at least ModelCatalog::leastRouteSpeed or at least slowRunsToDemote runs were
    // taken (a single slow run does not count).
    static Measured decided(const Runs& runs);
    // The kept runs of a file's bytes; empty for anything but a JSON object of this schema whose
    // "runs" is an object of objects of arrays of finite numbers.
    static Runs runsIn(std::string_view bytes);

    // The entry's speed on its engine's device: the measured factor, else the baseline; none when
    // the entry has no routing, its engine no device, or neither factor is known.
    std::optional<Speed> speed(const ModelCatalog::Entry& entry) const;
    // The entry's baseline under the same engine and device conditions.
    std::optional<double> baselineSpeed(const ModelCatalog::Entry& entry) const;
    // True only when the entry's speed is measured and below ModelCatalog::leastRouteSpeed.
    bool isDemoted(const ModelCatalog::Entry& entry) const;

    bool operator==(const RouteSpeeds&) const = default;
};

}  // namespace kavri
