/*
 * Reads and writes the measured speeds of transcription routes and answers how fast a catalog
 * entry runs on its engine's device. read joins three things: the kept backend for each engine,
 * with the processor for engines without a choice; the factors decided from the kept runs; and the
 * kept baselines. record turns one run into a rounded factor, then waits for the lock file through
 * exclusively. Under that lock, appendRun reads the whole file, appends the factor, trims to the
 * newest runs and replaces the file in a single write. Failures while recording are logged, never
 * thrown.
 */
#include "backend/models/RouteSpeeds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/host/CompanionFileLock.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/models/KeptStateFile.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"

namespace kavri {

namespace {

// Indexed by the underlying value of RouteReason::Kind, so the order must match the enum's.
constexpr std::array<std::string_view, 3> reasonKinds = {"score", "fast", "slow"};
constexpr std::string_view logArea = "inference";

// One bad element rejects the whole list. Integers count as numbers.
std::optional<std::vector<double>> factorsIn(const Json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<double> factors;
    for (const auto& factor : list) {
        // A factor beyond the double range reads as infinite, which no writer could keep.
        if (!factor.is_number() || !std::isfinite(factor.get<double>())) return std::nullopt;
        factors.push_back(factor.get<double>());
    }
    return factors;
}

// A missing or unreadable file reads as no runs, just like a damaged one.
RouteSpeeds::Runs readRuns(const std::filesystem::path& stateDirectory) {
    const auto bytes = KeptStateFile::bytes(stateDirectory / RouteSpeeds::fileName);
    return bytes ? RouteSpeeds::runsIn(*bytes) : RouteSpeeds::Runs{};
}

// The device's entry of the entry's engine; none without routing or a kept backend.
const std::string* deviceOf(const RouteSpeeds::Devices& devices, const ModelCatalog::Entry& entry) {
    if (!entry.routing) return nullptr;
    const auto found = devices.find(ModelCatalog::engine(entry.routing->runner));
    return found == devices.end() ? nullptr : &found->second;
}

// Runs work while holding the route speeds' lock file when it can be had within wait.
void exclusively(const std::filesystem::path& stateDirectory, std::chrono::milliseconds wait,
                 const std::function<void()>& work) {
    // The deadline is checked before each attempt, so a wait of zero writes at once without trying
    // the lock.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_ptr<CompanionFileLock> held;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            KavriLog::warning(logArea,
                              "the route speeds stayed locked for 5 s; written without the lock");
            break;
        }
        try {
            // A null result means another holder has the lock, so the loop sleeps and tries again.
            // An exception means the lock cannot be taken at all, for example when a directory
            // stands at its path, and the loop gives up at once.
            held = CompanionHost::primitives()->tryLock(stateDirectory / RouteSpeeds::lockFileName,
                                                        true);
        } catch (const std::exception& error) {
            KavriLog::warning(logArea, "the route speeds' lock could not be taken", error);
            break;
        }
        if (held) break;
        std::this_thread::sleep_for(RouteSpeeds::lockRetryInterval);
    }
    // The work runs in every case, with or without the lock. held keeps the lock until this
    // function returns, which is after the write.
    work();
}

// Read, change and write must happen under the lock, or two writers can each lose the other's run.
// A damaged file reads as empty, so its other routes are lost when it is replaced.
void appendRun(const std::filesystem::path& stateDirectory, const std::string& route,
               const std::string& device, double factor) {
    auto runs = readRuns(stateDirectory);
    auto& list = runs[route][device];
    list.push_back(factor);
    // With {6.2, 6.0, 30.0} already kept, appending 2.5 makes four entries. The oldest is erased,
    // leaving {6.0, 30.0, 2.5}.
    if (list.size() > RouteSpeeds::keptRuns) {
        list.erase(list.begin(), list.end() - RouteSpeeds::keptRuns);
    }
    Json runsObject = Json::object();
    // Rebuilt from ordered maps, so routes and devices are written with their keys sorted.
    for (const auto& [name, byDevice] : runs) {
        Json devices = Json::object();
        for (const auto& [deviceName, factors] : byDevice) devices[deviceName] = factors;
        runsObject[name] = std::move(devices);
    }
    const Json record = {{"runs", std::move(runsObject)}, {"schema", RouteSpeeds::schema}};
    AtomicFileWriter::replace(stateDirectory / RouteSpeeds::fileName,
                              JsonWriter::platformStyle(record));
}

}  // namespace

const RouteSpeeds RouteSpeeds::none{};

// There is no bounds check; only the three Kind values are valid.
std::string_view RouteReason::rawValue(Kind kind) noexcept {
    return reasonKinds[static_cast<std::size_t>(kind)];
}

RouteSpeeds RouteSpeeds::read(const std::filesystem::path& stateDirectory) {
    auto devices = KeptGpuEngines::backends(stateDirectory);
    // An engine that no kept accelerator choice names runs on the processor.
    for (const auto runner : ModelCatalog::runners) {
        // try_emplace leaves an engine's kept choice as it is and only fills in engines without
        // one.
        devices.try_emplace(std::string(ModelCatalog::engine(runner)),
                            KeptGpuEngines::processorBackend);
    }
    return RouteSpeeds{.devices = std::move(devices),
                       .measured = decided(readRuns(stateDirectory)),
                       .baselines = KeptGpuEngines::baselines(stateDirectory)};
}

RouteSpeeds::Runs RouteSpeeds::runsIn(std::string_view bytes) {
    const auto record = KeptStateFile::objectOfSchema(bytes, schema);
    if (!record) return {};
    const Json* routes = KeptStateFile::objectOfObjects(*record, "runs");
    if (routes == nullptr) return {};
    Runs runs;
    // A route whose object has no devices still gets an empty device map, which decided skips.
    for (const auto& [route, devices] : routes->items()) {
        auto& byDevice = runs[route];
        for (const auto& [device, list] : devices.items()) {
            auto factors = factorsIn(list);
            // One bad list anywhere empties the whole result rather than dropping just that route.
            if (!factors) return {};
            byDevice.insert_or_assign(device, std::move(*factors));
        }
    }
    return runs;
}

RouteSpeeds::Measured RouteSpeeds::decided(const Runs& runs) {
    Measured measured;
    for (const auto& [route, byDevice] : runs) {
        for (const auto& [device, factors] : byDevice) {
            if (factors.empty()) continue;
            // min guards against files holding more than keptRuns runs.
            const auto newest =
                factors.end() - static_cast<std::ptrdiff_t>(std::min(factors.size(), keptRuns));
            const std::size_t taken = static_cast<std::size_t>(factors.end() - newest);
            const double best = *std::max_element(newest, factors.end());
            // For {3.5, 9.0, 2.0, 2.5}, the newest three are {9.0, 2.0, 2.5}, so the best is 9.0,
            // which is kept. For {9.0, 1.0, 1.5, 2.0}, the best of the newest three is 2.0, which
            // is kept because three runs were taken. A single run below the least speed is
            // dropped, and the route falls back to its baseline.
            if (best >= ModelCatalog::leastRouteSpeed || taken >= slowRunsToDemote) {
                measured[route].insert_or_assign(device, best);
            }
        }
    }
    return measured;
}

void RouteSpeeds::record(std::string_view route, std::string_view device, double audioSeconds,
                         double workSeconds, const std::filesystem::path& stateDirectory,
                         std::chrono::milliseconds wait) noexcept {
    // Negated comparisons so that NaN fails them too. NaN, zero or negative work and short audio
    // all return before anything is written.
    if (!(audioSeconds >= leastMeasuredAudioSeconds) || !(workSeconds > 0)) return;
    // For 600 s of audio over 97 s of work, 6.185… times 10 is 61.85…, which rounds to 62, giving
    // 6.2.
    const double factor = std::round(audioSeconds / workSeconds * 10) / 10;
    // A tiny positive workSeconds can overflow the division to infinity, and such a factor could
    // not be written.
    if (!std::isfinite(factor)) return;
    try {
        const std::string routeName(route);
        const std::string deviceName(device);
        // The inner catch handles a failed write inside the work, so the lock is released
        // normally. The outer catch handles failures of the string copies or of exclusively
        // itself, because an exception escaping this noexcept function would terminate the
        // program.
        exclusively(stateDirectory, wait, [&] {
            try {
                appendRun(stateDirectory, routeName, deviceName, factor);
            } catch (const std::exception& error) {
                KavriLog::warning(logArea, "a route speed could not be kept", error);
            }
        });
    } catch (const std::exception& error) {
        KavriLog::warning(logArea, "a route speed could not be kept", error);
    }
}

std::optional<RouteSpeeds::Speed> RouteSpeeds::speed(const ModelCatalog::Entry& entry) const {
    const std::string* device = deviceOf(devices, entry);
    if (device == nullptr) return std::nullopt;
    // A factor counts only when it was measured on the device the engine uses now. A route
    // measured on one device while its engine runs on another falls back to the baseline.
    if (const auto route = measured.find(entry.backendID); route != measured.end()) {
        if (const auto factor = route->second.find(*device); factor != route->second.end()) {
            return Speed{factor->second, *device, true};
        }
    }
    if (const auto baseline = baselines.find(entry.backendID); baseline != baselines.end()) {
        return Speed{baseline->second, *device, false};
    }
    return std::nullopt;
}

std::optional<double> RouteSpeeds::baselineSpeed(const ModelCatalog::Entry& entry) const {
    // Measured factors are ignored here.
    if (deviceOf(devices, entry) == nullptr) return std::nullopt;
    const auto baseline = baselines.find(entry.backendID);
    if (baseline == baselines.end()) return std::nullopt;
    return baseline->second;
}

bool RouteSpeeds::isDemoted(const ModelCatalog::Entry& entry) const {
    const auto found = speed(entry);
    // A slow baseline never demotes, only a measured factor does.
    return found && found->measured && found->factor < ModelCatalog::leastRouteSpeed;
}

}  // namespace kavri
