/*
 * Keeps the accelerator selection record in the state folder and turns trial runs into verdicts. A
 * record that is missing, undecodable or of another schema is treated as absent. select and the
 * two mark calls do a read-modify-write of the whole file inside exclusively, which makes the
 * folder owner-only and takes a file lock first; the step runs even when the lock cannot be had. A
 * verdict is tied to the module's revision, a digest of its files, the device's driver and the app
 * version; when any of these change it is dropped, and failures are also dropped once retryAfter
 * has passed. gpuPolicy hands out closures over a copy of the store that read and update the
 * record on each call.
 */
#include "inference/runtime/AcceleratorSelectionStore.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "backend/host/CompanionFileLock.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/models/KeptStateFile.hpp"
#include "inference/runtime/AcceleratorSelection.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonDecodingError.hpp"

namespace kavri {

namespace {

constexpr std::string_view logArea = "accelerators";
constexpr std::string_view lockFailure = "the selection record's lock could not be taken";

// Returns the first module with that id, or nullptr; the pointer is only valid while the modules
// vector lives and is not resized.
const AcceleratorModule* moduleWithId(const std::vector<AcceleratorModule>& modules,
                                      std::string_view id) {
    const auto found = std::find_if(modules.begin(), modules.end(),
                                    [&](const auto& module) { return module.id() == id; });
    return found == modules.end() ? nullptr : &*found;
}

// Any outcome counts, success or failure.
bool holdsVerdictFor(const AcceleratorSelectionRecord& record, std::string_view module) {
    return std::any_of(record.verdicts().begin(), record.verdicts().end(),
                       [&](const auto& verdict) { return verdict.module() == module; });
}

// Takes the exclusive lock on path, polling until the steady clock passes lockWait; none when
// it could not be had (both cases logged).
std::unique_ptr<CompanionFileLock> takeLock(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + AcceleratorSelectionStore::lockWait;
    for (;;) {
        try {
            // A null result means someone else holds the lock, so it retries; an exception gives
            // up at once without a lock.
            if (auto held = CompanionHost::primitives()->tryLock(path, true)) return held;
        } catch (const std::exception& error) {
            KavriLog::warning(logArea, lockFailure, error);
            return nullptr;
        }
        // It sleeps before checking the deadline, so at least one retry interval passes before
        // giving up.
        std::this_thread::sleep_for(AcceleratorSelectionStore::lockRetryInterval);
        if (std::chrono::steady_clock::now() >= deadline) {
            KavriLog::warning(
                logArea, "the selection record stayed locked for 5 s; written without its lock");
            return nullptr;
        }
    }
}

}  // namespace

// An empty Clock falls back to the system clock; a caller can pass a fixed clock to control
// verdict times and retry ages.
AcceleratorSelectionStore::AcceleratorSelectionStore(std::filesystem::path stateDirectory,
                                                     std::optional<std::string> appVersion,
                                                     Clock now)
    : stateDirectory_(std::move(stateDirectory)),
      appVersion_(std::move(appVersion)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::filesystem::path AcceleratorSelectionStore::recordFile() const {
    return stateDirectory_ / AcceleratorSelectionRecord::fileName;
}

AcceleratorTime AcceleratorSelectionStore::now() const {
    return AcceleratorTime::of(now_());
}

// Reads the file afresh on every call. A record naming another schema is treated like no record,
// so the next write replaces it with the current schema.
std::optional<AcceleratorSelectionRecord> AcceleratorSelectionStore::recorded() const {
    const auto bytes = KeptStateFile::bytes(recordFile());
    if (!bytes) return std::nullopt;
    try {
        auto record = AcceleratorSelectionRecord::decode(*bytes);
        if (record.recordSchema() != AcceleratorSelectionRecord::schema) return std::nullopt;
        return record;
    } catch (const JsonDecodingError&) {
        return std::nullopt;
    }
}

// Reads the file again, so it sees a verdict written by another process since the last read.
bool AcceleratorSelectionStore::hasVerdict(std::string_view module) const {
    const auto record = recorded();
    return record && holdsVerdictFor(*record, module);
}

// An existing folder has its permissions narrowed; a missing one is created owner-only.
void AcceleratorSelectionStore::prepareFolder() const {
    if (std::filesystem::is_directory(stateDirectory_)) {
        FileSecurity::restrictToOwner(stateDirectory_);
    } else {
        FileSecurity::createOwnerOnlyDirectory(stateDirectory_, true);
    }
}

// Failing to prepare the folder or to take the lock is logged and the step still runs unlocked, so
// recording never stops on a lock problem.
void AcceleratorSelectionStore::exclusively(const std::function<void()>& step) const {
    std::unique_ptr<CompanionFileLock> held;
    try {
        prepareFolder();
        held = takeLock(stateDirectory_ / lockFileName);
    } catch (const std::exception& error) {
        KavriLog::warning(logArea, lockFailure, error);
    }
    step();  // on an error the held lock is given back as it goes out of scope
    if (held) held->release();
}

// Rewrites the whole file with owner-only access; the caller is expected to hold the lock around
// the read that built the record.
void AcceleratorSelectionStore::write(const AcceleratorSelectionRecord& record) const {
    prepareFolder();
    FileSecurity::writeOwnerOnly(record.encoded(), recordFile());
}

// The module must still be listed with the same revision and file digest. The device compared is
// the first one of the module's backend, matched by physical id when the verdict names one. Its
// driver (absent if none is found) must equal the verdict's exactly. The app version only counts
// when both sides know it: verdict "2.0" against app "2.1" fails, while a verdict with no app
// version passes.
bool AcceleratorSelectionStore::stillApplies(const AcceleratorVerdict& verdict,
                                             const std::vector<AcceleratorModule>& modules,
                                             const std::vector<ComputeDevice>& devices) const {
    const auto* module = moduleWithId(modules, verdict.module());
    if (module == nullptr || module->engineRevision() != verdict.moduleRevision() ||
        build(*module) != verdict.moduleBuild()) {
        return false;
    }
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& each) {
        return each.backend() == module->backend() &&
               (!verdict.device() || each.physicalID() == *verdict.device());
    });
    const auto driver = device == devices.end() ? std::nullopt : device->driverVersion();
    if (driver != verdict.driverVersion()) return false;
    return !verdict.appVersion() || !appVersion_ || verdict.appVersion() == appVersion_;
}

// Must run with the lock held, as select does. Each old verdict that no longer applies is dropped;
// a failure at least retryAfter old is dropped so its module is tried again (crashed at 100 with
// now at 100 + retryAfter is dropped, since the test is >=). Any other failure goes into the set
// that choose must avoid. Every verdict that survives, success or failure, is written back.
AcceleratorSelectionStore::Choices AcceleratorSelectionStore::selectHolding(
    const std::vector<AcceleratorModule>& modules, const std::vector<ComputeDevice>& devices,
    std::string_view operatingSystem, std::string_view architecture) const {
    const auto old = recorded();
    const double current = now().secondsSince2001;
    std::vector<AcceleratorVerdict> kept;
    AcceleratorSelection::Failed failed;
    for (const auto& verdict : old ? old->verdicts() : std::vector<AcceleratorVerdict>{}) {
        const auto outcome = verdict.outcome();
        if (!stillApplies(verdict, modules, devices)) {
            KavriLog::info(
                logArea, verdict.module() + " is checked again: its module, driver or app changed");
            continue;
        }
        if (!AcceleratorVerdict::keepsTheGpu(outcome)) {
            if (current - verdict.at().secondsSince2001 >=
                static_cast<double>(retryAfter.count())) {
                KavriLog::info(logArea, verdict.module() +
                                            " is tried again: a week has passed since it " +
                                            std::string(AcceleratorVerdict::rawValue(outcome)));
                continue;
            }
            failed.insert(verdict.module());
        }
        kept.push_back(verdict);
    }
    auto choices =
        AcceleratorSelection::choose(modules, devices, operatingSystem, architecture, failed);
    // Written even when nothing changed, which also refreshes the route baselines from the new
    // choices.
    write(AcceleratorSelectionRecord(choices, std::move(kept)));
    return choices;
}

AcceleratorSelectionStore::Choices AcceleratorSelectionStore::select(
    const std::vector<AcceleratorModule>& modules, const std::vector<ComputeDevice>& devices,
    std::string_view operatingSystem, std::string_view architecture) const {
    Choices choices;
    // The choices are returned even when the step ran without the lock.
    exclusively([&] { choices = selectHolding(modules, devices, operatingSystem, architecture); });
    return choices;
}

// The device comes from the first choice, in engine order, whose module is this one; with no such
// choice, device and driver are left absent. An unlisted module gets an empty revision and build,
// and such a verdict never passes stillApplies while the module stays unlisted.
AcceleratorVerdict AcceleratorSelectionStore::verdict(const std::string& module,
                                                      const std::vector<AcceleratorModule>& modules,
                                                      AcceleratorVerdict::Outcome outcome) const {
    const auto* known = moduleWithId(modules, module);
    std::optional<ComputeDevice> device;
    if (const auto record = recorded()) {
        for (const auto& [engine, choice] : record->choices()) {
            if (choice.module() == module) {
                device = choice.device();
                break;
            }
        }
    }
    return AcceleratorVerdict(module, known ? known->engineRevision() : std::string(),
                              known ? build(*known) : std::string(),
                              device ? std::optional(device->physicalID()) : std::nullopt,
                              device ? device->driverVersion() : std::nullopt, appVersion_, outcome,
                              now());
}

// Any earlier verdicts for the same module are replaced by this one; the choices are kept and the
// constructor sorts the verdicts again.
void AcceleratorSelectionStore::record(const AcceleratorVerdict& verdict) const {
    const auto old = recorded();
    std::vector<AcceleratorVerdict> verdicts;
    for (const auto& each : old ? old->verdicts() : std::vector<AcceleratorVerdict>{}) {
        if (each.module() != verdict.module()) verdicts.push_back(each);
    }
    verdicts.push_back(verdict);
    write(AcceleratorSelectionRecord(old ? old->choices() : Choices{}, std::move(verdicts)));
}

void AcceleratorSelectionStore::markFailed(const std::string& module,
                                           const std::vector<AcceleratorModule>& modules,
                                           AcceleratorVerdict::Outcome outcome) const {
    // A failure always overwrites an earlier verdict for the module; the warning is logged after
    // the lock is given back.
    exclusively([&] { record(verdict(module, modules, outcome)); });
    KavriLog::warning(logArea, "module failed here (" +
                                   std::string(AcceleratorVerdict::rawValue(outcome)) +
                                   "): " + module);
}

// Only the first verdict for a module is kept, so a word check never overwrites a crash recorded
// by a run. The result tells whether this call wrote it.
bool AcceleratorSelectionStore::markChecked(const std::string& module,
                                            const std::vector<AcceleratorModule>& modules,
                                            bool matched) const {
    bool recordedNow = false;
    exclusively([&] {
        if (hasVerdict(module)) return;
        record(verdict(module, modules,
                       matched ? AcceleratorVerdict::Outcome::wordsMatched
                               : AcceleratorVerdict::Outcome::wordsDiffered));
        recordedNow = true;
    });
    if (!recordedNow) {
        KavriLog::info(logArea,
                       module + " has a verdict from its own run: the word check's is not kept");
    } else if (matched) {
        KavriLog::info(logArea, module + " gave the CPU's words: it stays on the GPU");
    } else {
        KavriLog::warning(logArea,
                          module + " gave other words than the CPU: its engine runs on the CPU");
    }
    return recordedNow;
}

std::optional<GpuPolicy> AcceleratorSelectionStore::gpuPolicy(
    const AcceleratorChoice& choice, std::shared_ptr<const HardwareProbe> probe, Modules modules,
    std::optional<SherpaExecutionProvider> executionProvider) const {
    // No policy for a CPU choice or one without a device.
    if (!choice.device() || choice.backend() == ComputeBackend::cpu) return std::nullopt;
    // A copy of the store goes into each closure, so they stay usable after this call returns;
    // each reads the file when called.
    const auto store = *this;
    const auto module = choice.module();
    const auto device = *choice.device();
    GpuPolicy::WordCheck wordCheck{
        module, [store, module] { return !store.hasVerdict(module); },
        [store, module, modules](bool matched) {
            try {
                store.markChecked(module, modules(), matched);
            } catch (const std::exception&) {  // the check is asked again at the next run
            }
        }};
    // Free memory of the probed device with the same backend and physical id, or none once it is
    // no longer listed.
    auto memory = [probe, device]() -> std::optional<std::uint64_t> {
        for (const auto& each : probe->devices()) {
            if (each.backend() == device.backend() && each.physicalID() == device.physicalID()) {
                return each.freeBytes();
            }
        }
        return std::nullopt;
    };
    // True when the current record holds any failing verdict for the module; a missing or
    // unreadable record counts as not failed.
    auto failed = [store, module] {
        const auto record = store.recorded();
        if (!record) return false;
        const auto modules = record->failed();
        return std::find(modules.begin(), modules.end(), module) != modules.end();
    };
    auto recordFailure = [store, module, modules] {
        try {
            store.markFailed(module, modules(), AcceleratorVerdict::Outcome::crashed);
        } catch (const std::exception&) {  // the failed run is already handed to the CPU
        }
    };
    return GpuPolicy(std::move(memory), std::move(failed), std::move(recordFailure),
                     std::move(executionProvider), std::move(wordCheck), module);
}

// Hashes one "path\tsha256\n" line per file, sorted by path, so the digest ignores the order files
// are listed in but changes when any file, path or hash changes.
std::string AcceleratorSelectionStore::build(const AcceleratorModule& module) {
    auto files = module.files();
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.path() < b.path(); });
    std::string lines;
    for (const auto& file : files) lines += file.path() + "\t" + file.sha256() + "\n";
    return Sha256::hexDigest(lines);
}

}  // namespace kavri
