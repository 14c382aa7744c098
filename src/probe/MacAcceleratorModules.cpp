/*
 * Describes the engine programs bundled with the Mac app as accelerator modules and builds the
 * Mac's engine-host maker on top of them. described() matches runtime.listed() against the static
 * engines() table and emits one module per row backend, with file entries from fileEntries().
 * mac() hands those modules to an AcceleratorSelectionStore, reads its failure record once, and
 * captures choices, failures, probe, one shared runner, the runtime copy and the module list in
 * the returned maker. Each call to the maker either takes the store's GPU policy for the chosen
 * module or builds a CPU-only policy whose reason comes from cpuReason().
 */
#include "probe/MacAcceleratorModules.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "backend/models/TranscriptionEngineResult.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"
#include "inference/engines/MlxParakeetEngine.hpp"
#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"
#include "inference/engines/SherpaLanguageIdentifier.hpp"
#include "inference/engines/SherpaParakeetEngine.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "inference/runtime/AcceleratorSelectionStore.hpp"
#include "inference/runtime/ProgramCapture.hpp"
#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "probe/LinuxAccelerators.hpp"
#include "probe/LinuxRuntime.hpp"

namespace kavri {

namespace {

constexpr std::string_view logArea = "accelerators";
// The Metal build of the speech engine's library.
constexpr std::string_view nemoLibrary = "libnemo_speech_asr.dylib";

// Joins engine, backend raw value and platform with slashes, e.g. ("whisper.cpp", metal) gives
// "whisper.cpp/metal/macos-arm64"; cpuReason relies on the leading engine + "/" of this form.
std::string moduleId(std::string_view engine, ComputeBackend backend) {
    return std::string(engine) + "/" + std::string(ComputeBackends::rawValue(backend)) + "/" +
           std::string(MacAcceleratorModules::operatingSystem) + "-" +
           std::string(MacAcceleratorModules::architecture);
}

// The file entries of an engine's kept programs; none for a program whose file is missing.
std::vector<AcceleratorModuleFile> fileEntries(const std::vector<BundledRuntime::Listed>& kept) {
    std::vector<AcceleratorModuleFile> files;
    for (const auto& program : kept) {
        // Only the size from stat is used, and only to fill the entry's byte count; a failing stat
        // is treated as the file being absent.
        struct stat facts {};
        if (::stat(program.file.c_str(), &facts) != 0) {
            KavriLog::warning(logArea, program.name + " is listed but not in the bundle");
            continue;
        }
        // The digest is taken over the text name + "@" + revision, not the file contents, so two
        // bundles with the same listing get equal digests whatever their bytes.
        files.emplace_back(program.name, Sha256::hexDigest(program.name + "@" + program.revision),
                           static_cast<std::int64_t>(facts.st_size));
    }
    return files;
}

// Reports the free bytes of the first non-CPU device in probe order; with only CPU devices (or
// none) the result is empty.
std::optional<std::uint64_t> freeGpuMemory(const HardwareProbe& probe) {
    for (const auto& device : probe.devices()) {
        if (device.backend() != ComputeBackend::cpu) return device.freeBytes();
    }
    return std::nullopt;
}

// Why engine stays on the CPU, in the order the reasons are tried.
std::string cpuReason(const std::string& engine, const std::vector<AcceleratorVerdict>& failures,
                      const std::vector<AcceleratorModule>& modules) {
    const auto prefix = engine + "/";
    // Any recorded verdict for any of this engine's modules wins over the later reasons; a crash
    // and a mismatch give different wording, and only the first matching verdict counts.
    for (const auto& verdict : failures) {
        if (!verdict.module().starts_with(prefix)) continue;
        return verdict.outcome() == AcceleratorVerdict::Outcome::crashed
                   ? "the GPU failed before"
                   : "the GPU gave other words than the CPU";
    }
    // A module of this engine with a minimum macOS means a GPU module exists but was not chosen,
    // which only the MLX row's Metal module carries in this table.
    const bool needsNewerMacOS = std::any_of(
        modules.begin(), modules.end(),
        [&](const auto& module) { return module.engine() == engine && module.minimumDriver(); });
    if (needsNewerMacOS) {
        return engine + " needs macOS " + std::string(MacAcceleratorModules::mlxMinimumMacOS) +
               " or later on a Metal GPU";
    }
    return engine + " has no GPU provider on this computer";
}

}  // namespace

const std::vector<MacAcceleratorModules::Engine>& MacAcceleratorModules::engines() {
    using B = ComputeBackend;
    // Built on first call under the static-local initialisation rule, so it is made once and read
    // from any thread; the row order here is the order of described()'s output.
    static const std::vector<Engine> table = {
        {std::string(LocalEngine::whisper),
         {std::string(WhisperCppEngine::executableName)},
         "MIT",
         {B::cpu, B::metal},
         std::nullopt},
        {std::string(LocalEngine::llama),
         {std::string(LlamaCppOutlineEngine::executableName),
          std::string(LlamaCppOutlineEngine::tokenizerName)},
         "MIT",
         {B::cpu, B::metal},
         std::nullopt},
        {std::string(LocalEngine::sherpa),
         {std::string(SherpaParakeetEngine::program),
          std::string(SherpaSpeakerIdentificationEngine::executableName),
          std::string(SherpaSpeakerIdentificationEngine::embedExecutableName),
          std::string(SherpaLanguageIdentifier::executableName)},
         "Apache-2.0",
         {B::cpu},
         std::nullopt},
        {std::string(LocalEngine::nemo),
         {std::string(NemotronSpeakerIdentificationEngine::executableName),
          std::string(nemoLibrary)},
         "Apache-2.0",
         {B::cpu, B::metal},
         std::nullopt},
        {std::string(LocalEngine::mlx()),
         {std::string(MlxParakeetEngine::program)},
         "MIT",
         {B::metal},
         std::string(mlxMinimumMacOS)},
    };
    return table;
}

const std::optional<std::string>& MacAcceleratorModules::appVersion() {
    // Reuses the Linux helper's value, computed once on first call.
    static const auto version = LinuxAccelerators::appVersion();
    return version;
}

std::vector<AcceleratorModule> MacAcceleratorModules::described(const BundledRuntime& runtime) {
    // Read once so every row filters the same snapshot of the listing.
    const auto listed = runtime.listed();
    std::vector<AcceleratorModule> modules;
    for (const auto& row : engines()) {
        std::vector<BundledRuntime::Listed> kept;
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(kept),
                     [&](const auto& program) {
                         return std::find(row.programs.begin(), row.programs.end(), program.name) !=
                                row.programs.end();
                     });
        // A row with no listed programs, or with listed programs whose files all fail stat,
        // contributes no modules at all, not even a CPU one.
        if (kept.empty()) continue;
        auto files = fileEntries(kept);
        if (files.empty()) continue;
        for (const auto backend : row.backends) {
            // All backends of a row share one file list and take the revision of the first kept
            // program in listed() order; the minimum macOS is attached only to non-CPU backends.
            modules.emplace_back(moduleId(row.engine, backend), row.engine, kept.front().revision,
                                 backend, std::string(operatingSystem), std::string(architecture),
                                 backend == ComputeBackend::cpu ? std::nullopt : row.minimumMacOS,
                                 std::nullopt, files, row.licence, std::nullopt);
        }
    }
    return modules;
}

LocalEngineHost::Maker MacEngineHosts::mac(const std::filesystem::path& stateDirectory,
                                           const BundledRuntime& runtime,
                                           std::shared_ptr<const HardwareProbe> probe,
                                           std::optional<std::string> appVersion, Clock now) {
    auto modules = MacAcceleratorModules::described(runtime);
    const AcceleratorSelectionStore store(stateDirectory, std::move(appVersion), std::move(now));
    AcceleratorSelectionStore::Choices choices;
    // When select throws, choices stays empty, so every engine later falls through to the CPU-only
    // branch of the maker.
    try {
        choices = store.select(modules, probe->devices(), MacAcceleratorModules::operatingSystem,
                               MacAcceleratorModules::architecture);
    } catch (const std::exception& error) {
        KavriLog::error(logArea, "the choice could not be recorded", error);
    }
    const auto record = store.recorded();
    // With no record there are no failure verdicts, and cpuReason moves on to the other reasons.
    auto failures = record ? record->failures() : std::vector<AcceleratorVerdict>{};
    for (const auto& [engine, choice] : choices) {  // ascending engine names
        KavriLog::info(logArea, engine + " runs on " +
                                    std::string(ComputeBackends::rawValue(choice.backend())) +
                                    " (" + choice.module() + ")");
    }
    // The starter lives as long as the program; the pointer owns nothing.
    std::shared_ptr<const RuntimeProcessStarting> starter(std::shared_ptr<void>{},
                                                          &LinuxRuntime::starter());
    // One runner is made here and captured by value into the maker, so every host it makes shares
    // the same runner instance.
    auto runner = std::make_shared<SystemRuntimeProcessRunner>(
        RuntimeChildren::shared(), std::nullopt, std::move(starter), std::nullopt,
        RuntimeEnvironment{}, SystemRuntimeProcessRunner::captureDirectoryFromEnvironment(),
        [](const std::filesystem::path& executable) {
            return ProgramCapture::revision(executable);
        },
        EngineResidency::heldRunUnloadSeconds);
    // The runtime and module list are copied into shared pointers so the maker outlives the
    // caller's arguments.
    auto shared = std::make_shared<const BundledRuntime>(runtime);
    auto described = std::make_shared<const std::vector<AcceleratorModule>>(std::move(modules));
    return [store, choices = std::move(choices), failures = std::move(failures), probe, runner,
            shared, described](std::string_view name) {
        const std::string engine(name);
        const auto choice = choices.find(name);
        if (choice != choices.end()) {
            // gpuPolicy may still decline the chosen module; that case also lands in the CPU-only
            // branch below. The module-list callback returns a fresh copy of the captured vector
            // each time it is called.
            if (auto policy = store.gpuPolicy(
                    choice->second, probe, [described] { return *described; }, std::nullopt)) {
                return LocalEngineHost(shared, std::move(*policy), runner);
            }
        }
        // The CPU policy keeps the chosen module's id when one exists, so a CPU choice is still
        // reported by id, and otherwise falls back to the bundled module name.
        const GpuPolicy onCpu([probe] { return freeGpuMemory(*probe); }, {}, {}, std::nullopt,
                              std::nullopt,
                              choice != choices.end() ? choice->second.module()
                                                      : std::string(TranscriptionModule::bundled));
        return LocalEngineHost(shared, onCpu.keptOnCpu(cpuReason(engine, failures, *described)),
                               runner);
    };
}

}  // namespace kavri
