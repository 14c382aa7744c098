#pragma once
// The computer's heat as Linux's thermal zones show it in root (/sys/class/thermal on a live
// system, a fixture folder in tests). Never throws but for lack of memory; any thread.

#include <filesystem>

namespace kavri {

struct ThermalZones {
    // True when some zone ("thermal_zone" and a number) is at or above its lowest "passive",
    // "hot" or "critical" trip point: where the kernel starts to throttle. A zone without such a
    // trip point, or whose temperature cannot be read, is not hot; so a computer without zones
    // is never hot. Trip temperatures at or below absolute zero are the kernel's mark of an
    // unset trip point and are passed over.
    static bool hot(const std::filesystem::path& root = "/sys/class/thermal");
};

}  // namespace kavri
