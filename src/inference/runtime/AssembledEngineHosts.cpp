// The engine hosts over an accelerator assembly (LocalEngineHost::assembled).

#include "inference/runtime/AcceleratorAssembly.hpp"
#include "inference/runtime/AcceleratorModuleRuntime.hpp"
#include "inference/runtime/LocalEngineHost.hpp"
#include "inference/runtime/ProgramCapture.hpp"
#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// The subfolder of the assembly's state directory that is given to the runner as its shader cache.
// The tests see it as XDG_CACHE_HOME.
constexpr std::string_view shaderCacheName = "ShaderCache";

// The sherpa-onnx provider of the engine's backend, its needs cut to the workloads of the
// chosen module when that module names any.
std::optional<SherpaExecutionProvider> executionProvider(const AssembledEngine& engine) {
    // Stays none when no module's id equals the chosen module. The first match wins, and its
    // workloads may themselves be none.
    std::optional<std::vector<SherpaWorkload>> serving;
    for (const auto& module : engine.modules) {
        if (module.id() == engine.choice.module()) {
            serving = module.workloads();
            break;
        }
    }
    return SherpaExecutionProvider::of(engine.choice.backend(), engine.folder, serving);
}

GpuPolicy gpuPolicy(const AssembledEngine& engine, const AcceleratorAssembly& assembly,
                    const std::shared_ptr<const HardwareProbe>& probe) {
    // No device, or a CPU backend, gives the CPU-only policy without asking the selection. A CUDA
    // choice without a device therefore also loses its provider.
    if (!engine.choice.device() || engine.choice.backend() == ComputeBackend::cpu) {
        return GpuPolicy::cpuOnly();
    }
    // The installed-modules callback captures its own copy of the assembly rather than the
    // caller's reference.
    auto policy = assembly.selection().gpuPolicy(
        engine.choice, probe, [assembly] { return assembly.installedModules(); },
        executionProvider(engine));
    // When the selection yields no policy, the engine falls back to CPU-only.
    return policy ? std::move(*policy) : GpuPolicy::cpuOnly();
}

std::shared_ptr<RuntimeProcessRunning> assembledRunner(
    const AcceleratorAssembly& assembly,
    const std::shared_ptr<const LocalEngineHost::AssembledEngines>& engines,
    RuntimeEnvironment deviceEnvironment) {
    return std::make_shared<SystemRuntimeProcessRunner>(
        RuntimeChildren::shared(), assembly.stateDirectory() / shaderCacheName, assembly.starter(),
        assembly.workspaceRoot(), std::move(deviceEnvironment),
        SystemRuntimeProcessRunner::captureDirectoryFromEnvironment(),
        [engines](const fs::path& executable) {
            if (auto revision = LocalEngineHost::assembledRevision(executable, *engines)) {
                return revision;
            }
            return ProgramCapture::revision(executable);
        },
        EngineResidency::heldRunUnloadSeconds);
}

}  // namespace

LocalEngineHost::Maker LocalEngineHost::assembled(AssembledEngines engines,
                                                  const AcceleratorAssembly& assembly,
                                                  std::shared_ptr<const HardwareProbe> probe) {
    // The engines are moved into one shared immutable map, held by the maker and by every runner's
    // revision callback, so the map lives as long as any of them.
    auto shared = std::make_shared<const AssembledEngines>(std::move(engines));
    // The maker holds copies of the assembly and the probe, and each call builds a fresh host for
    // the named engine.
    return [shared, assembly, probe = std::move(probe)](std::string_view name) {
        const auto found = shared->find(name);
        if (found == shared->end()) {
            // A name that was not assembled gets the bundled programs, CPU-only, with a runner
            // that has no device variables.
            return LocalEngineHost(std::make_shared<BundledRuntime>(), GpuPolicy::cpuOnly(),
                                   assembledRunner(assembly, shared, {}));
        }
        const auto& engine = found->second;
        // The choice's program environment goes into the runner's environment; in the CUDA test
        // these are CUDA_DEVICE_ORDER and CUDA_VISIBLE_DEVICES.
        const auto variables = engine.choice.programEnvironment();
        return LocalEngineHost(
            std::make_shared<AcceleratorModuleRuntime>(engine.folder, engine.modules),
            gpuPolicy(engine, assembly, probe),
            assembledRunner(assembly, shared,
                            RuntimeEnvironment(variables.begin(), variables.end())));
    };
}

std::optional<std::string> LocalEngineHost::assembledRevision(const fs::path& executable,
                                                              const AssembledEngines& engines) {
    // Both paths are normalised lexically and the folder gets a trailing separator. So
    // "/state/accelerators/x/../e/p" matches the folder ".../e", while ".../e-old/bin/p" does not.
    const auto program = executable.lexically_normal().native();
    for (const auto& [name, engine] : engines) {
        const auto folder = (engine.folder.lexically_normal() / "").native();
        if (!program.starts_with(folder)) continue;
        // The first engine whose folder contains the program decides. An engine with no modules
        // gives no revision, and no other engine is tried.
        if (engine.modules.empty()) return std::nullopt;
        return engine.modules.back().engineRevision();
    }
    return std::nullopt;
}

}  // namespace kavri
