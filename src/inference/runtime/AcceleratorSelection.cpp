/*
 * Chooses, per engine, a module and possibly a device. choose first gives each CUDA GPU an ordinal
 * through withCudaOrdinals, then groups the modules that match the platform and are not marked
 * failed by engine, and for each engine walks the backends in preference order, taking the first
 * processor module or the first module with an eligible device. A device is eligible when it
 * matches the backend, is no processor, has an ordinal where the backend needs one, has 16-bit
 * storage for Vulkan, and meets the version minimums as isOlder compares them.
 */
#include "inference/runtime/AcceleratorSelection.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace kavri {

namespace {

// The whole number a version piece reads as: base 10 with an optional sign, else 0.
std::int64_t pieceNumber(std::string_view piece) {
    // from_chars takes no plus sign, so it is dropped first; "+-3" still reads as 0 rather than
    // -3.
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
        if (piece.starts_with('-')) return 0;
    }
    std::int64_t number = 0;
    const auto* end = piece.data() + piece.size();
    // A trailing rest ("12beta"), an empty rest ("+") or a value beyond the signed 64-bit range
    // reads as 0.
    const auto [stop, error] = std::from_chars(piece.data(), end, number);
    if (error != std::errc() || stop != end) return 0;
    return number;
}

std::vector<std::int64_t> versionNumbers(std::string_view version) {
    std::vector<std::int64_t> numbers;
    while (true) {
        const auto dot = version.find('.');
        const auto piece = version.substr(0, dot);
        // Empty pieces are skipped, so "1..2" reads as [1, 2], "1." as [1] and "" as no numbers.
        if (!piece.empty()) numbers.push_back(pieceNumber(piece));
        if (dot == std::string_view::npos) return numbers;
        version.remove_prefix(dot + 1);
    }
}

bool isCudaGpu(const ComputeDevice& device) {
    return device.backend() == ComputeBackend::cuda && device.kind() != ComputeDeviceKind::cpu;
}

// Whether version is present and not older than minimum; true without a minimum.
bool meets(const std::optional<std::string>& version, const std::optional<std::string>& minimum) {
    // With a minimum, an unknown device version fails rather than passing.
    if (!minimum) return true;
    return version && !AcceleratorSelection::isOlder(*version, *minimum);
}

bool isEligible(const ComputeDevice& device, const AcceleratorModule& module) {
    // Processor devices never serve a module; a processor module is taken in choiceOf without any
    // device.
    if (device.backend() != module.backend() || device.kind() == ComputeDeviceKind::cpu) {
        return false;
    }
    // A CUDA GPU left without an ordinal, as with several GPUs whose ids do not all begin with
    // "pci:", is never chosen; programEnvironment could not set its visible-device variable.
    if (module.backend() == ComputeBackend::cuda && !device.apiIndex()) return false;
    // An unknown 16-bit storage answer counts as no.
    if (module.backend() == ComputeBackend::vulkan &&
        (device.storage16Bit() != true || !device.apiIndex())) {
        return false;
    }
    return meets(device.driverVersion(), module.minimumDriver()) &&
           meets(device.apiVersion(), module.minimumAPI());
}

// The eligible device with the most known free memory, the earliest on a tie; none when no
// device is eligible.
const ComputeDevice* bestDevice(const std::vector<ComputeDevice>& devices,
                                const AcceleratorModule& module) {
    const ComputeDevice* best = nullptr;
    for (const auto& device : devices) {
        if (!isEligible(device, module)) continue;
        // A later device replaces best only with strictly more known free memory, best's unknown
        // counting as 0. Example: unknown then 2 GB gives the 2 GB device; 4 GB then 4 GB keeps
        // the first; a device of unknown free memory never replaces an earlier one.
        if (best == nullptr ||
            (device.freeBytes() && *device.freeBytes() > best->freeBytes().value_or(0))) {
            best = &device;
        }
    }
    return best;
}

std::optional<AcceleratorChoice> choiceOf(const std::vector<const AcceleratorModule*>& candidates,
                                          const std::vector<ComputeDevice>& devices) {
    // Backend priority comes from the preference list; within one backend, modules are tried in
    // the order they were given.
    for (const auto backend : ComputeBackends::preference) {
        for (const auto* module : candidates) {
            if (module->backend() != backend) continue;
            if (backend == ComputeBackend::cpu) {
                return AcceleratorChoice(module->engine(), module->id(), backend, std::nullopt);
            }
            if (const auto* device = bestDevice(devices, *module)) {
                return AcceleratorChoice(module->engine(), module->id(), backend, *device);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

AcceleratorSelectionRecord::Choices AcceleratorSelection::choose(
    const std::vector<AcceleratorModule>& modules, const std::vector<ComputeDevice>& devices,
    std::string_view operatingSystem, std::string_view architecture, const Failed& failed) {
    // Ordinals are set before eligibility is checked, since isEligible reads apiIndex.
    const auto numbered = withCudaOrdinals(devices);
    // Keyed by engine so each engine gets one entry; the pointers refer into modules and are used
    // only within this call.
    std::map<std::string, std::vector<const AcceleratorModule*>, std::less<>> candidates;
    for (const auto& module : modules) {
        // failed is matched against module ids, so one failed module leaves the engine's other
        // modules in play.
        if (module.operatingSystem() == operatingSystem && module.architecture() == architecture &&
            !failed.contains(module.id())) {
            candidates[module.engine()].push_back(&module);
        }
    }
    AcceleratorSelectionRecord::Choices choices;
    for (const auto& [engine, list] : candidates) {
        if (auto choice = choiceOf(list, numbered)) choices.insert_or_assign(engine, *choice);
    }
    return choices;
}

std::vector<ComputeDevice> AcceleratorSelection::withCudaOrdinals(
    const std::vector<ComputeDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) {
        if (isCudaGpu(device)) ids.push_back(device.physicalID());
    }
    // Sorting puts equal ids side by side, which lets adjacent_find spot a repeat, and gives the
    // order that ordinals follow.
    std::sort(ids.begin(), ids.end());
    const bool usable =
        std::adjacent_find(ids.begin(), ids.end()) == ids.end() &&
        std::all_of(ids.begin(), ids.end(), [](const auto& id) { return id.starts_with("pci:"); });
    std::vector<ComputeDevice> numbered;
    numbered.reserve(devices.size());
    for (const auto& device : devices) {
        if (!isCudaGpu(device)) {
            numbered.push_back(device);
            continue;
        }
        std::optional<std::int64_t> ordinal;
        // A lone CUDA GPU gets 0 whatever its id looks like.
        if (ids.size() == 1) {
            ordinal = 0;
        } else if (usable) {
            // The ordinal is the place in the sorted ids: with "pci:b" listed before "pci:a", they
            // get 1 and 0.
            ordinal = std::lower_bound(ids.begin(), ids.end(), device.physicalID()) - ids.begin();
        }
        // Every field is copied except apiIndex, which becomes the computed ordinal, or none when
        // the ids are not usable.
        numbered.emplace_back(device.backend(), device.kind(), device.name(), device.physicalID(),
                              device.vendor(), device.apiVersion(), device.driverVersion(),
                              device.freeBytes(), device.totalBytes(), ordinal,
                              device.storage16Bit());
    }
    return numbered;
}

bool AcceleratorSelection::isOlder(std::string_view a, std::string_view b) {
    const auto first = versionNumbers(a);
    const auto second = versionNumbers(b);
    // Shorter versions are padded with zeros: "535" and "535.0" are equal, so neither is older,
    // and "1.10" is not older than "1.9" because 10 > 9.
    for (std::size_t index = 0; index < std::max(first.size(), second.size()); ++index) {
        const auto x = index < first.size() ? first[index] : 0;
        const auto y = index < second.size() ? second[index] : 0;
        if (x != y) return x < y;
    }
    return false;
}

}  // namespace kavri
