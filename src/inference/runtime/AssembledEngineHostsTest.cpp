/*
 * Tests three things: how assembledRevision maps a program path to a module revision, how
 * AcceleratorModuleRuntime chooses and checks program files in a scratch folder, and the hosts
 * LocalEngineHost::assembled makes for an unknown, a CPU and a CUDA engine. The host tests run a
 * test engine program through each host's runner and read back the environment it reports, so they
 * also pin which variables reach a started program. The fixture's probe lists one CUDA device, and
 * NoLayout keeps the assembly from placing files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/runtime/AcceleratorAssembly.hpp"
#include "inference/runtime/AcceleratorModuleRuntime.hpp"
#include "inference/runtime/LocalEngineHost.hpp"
#include "inference/runtime/testing/ModuleFolderFixture.hpp"
#include "inference/score/testing/ListedProbe.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::assembledenginehoststest {
namespace {

namespace fs = std::filesystem;
using testing::fileEntry;
using testing::ScratchFolder;
using testing::writeFile;

// A sherpa-onnx module for linux x86_64 under MIT; only the id, backend, revision, files and
// workloads vary between tests.
AcceleratorModule moduleOf(std::string id, ComputeBackend backend, std::string revision,
                           std::vector<AcceleratorModuleFile> files,
                           std::optional<std::vector<SherpaWorkload>> workloads = std::nullopt) {
    return AcceleratorModule(std::move(id), "sherpa-onnx", std::move(revision), backend, "linux",
                             "x86_64", std::nullopt, std::nullopt, std::move(files), "MIT",
                             std::move(workloads));
}

// The single GPU the fixture's probe reports, also used as the device of a CUDA choice.
ComputeDevice cudaDevice() {
    return ComputeDevice(ComputeBackend::cuda, ComputeDeviceKind::gpu, "GPU", "pci:1", "NVIDIA",
                         "12.4", "550", 8'000'000'000, 8'000'000'000, 0, std::nullopt);
}

// A layout that reports that no runtime libraries are needed and whose place does nothing.
class NoLayout : public AcceleratorLayout {
  public:
    bool needsRuntimeLibraries(const std::string&) override { return false; }
    void place(const fs::path&, const fs::path&, bool) override {}
};

// One engine "e" chosen on the CPU; its folder and modules are what assembledRevision examines.
LocalEngineHost::AssembledEngines enginesAt(const fs::path& folder,
                                            std::vector<AcceleratorModule> modules) {
    LocalEngineHost::AssembledEngines engines;
    engines.emplace(
        "e", AssembledEngine{AcceleratorChoice("e", "m", ComputeBackend::cpu, std::nullopt), folder,
                             std::move(modules)});
    return engines;
}

TEST(AssembledRevisionTest, TheFolderHoldingTheProgramGivesItsLastModulesRevision) {
    const auto engines =
        enginesAt("/state/accelerators/e", {moduleOf("a", ComputeBackend::cpu, "r1", {}),
                                            moduleOf("b", ComputeBackend::cuda, "r2", {})});
    // The last module's revision wins (r2, not r1), and the ".." path normalises into the folder.
    // A sibling whose name only begins with the folder's name does not match, and an empty module
    // list gives none.
    EXPECT_EQ(LocalEngineHost::assembledRevision("/state/accelerators/e/bin/p", engines), "r2");
    EXPECT_EQ(LocalEngineHost::assembledRevision("/state/accelerators/x/../e/p", engines), "r2");
    EXPECT_EQ(LocalEngineHost::assembledRevision("/state/accelerators/e-old/bin/p", engines),
              std::nullopt);
    EXPECT_EQ(LocalEngineHost::assembledRevision("/state/accelerators/e/p",
                                                 enginesAt("/state/accelerators/e", {})),
              std::nullopt);
}

class AcceleratorModuleRuntimeTest : public ::testing::Test {
  protected:
    // Writes the file under the scratch folder with the given permission bits, then returns the
    // module file entry built from the same path and bytes.
    AcceleratorModuleFile program(const std::string& path, const std::string& bytes,
                                  mode_t mode = 0700) const {
        writeFile(scratch / path, bytes);
        fs::permissions(scratch / path, static_cast<fs::perms>(mode));
        return fileEntry(path, bytes);
    }
    ScratchFolder scratch;
};

TEST_F(AcceleratorModuleRuntimeTest, TheLastModuleOfTheRevisionListingTheProgramWins) {
    // Two r1 modules both list a program named p, at cpu/p and gpu/x/p. The later one in the list,
    // gpu, wins, while r0 picks the old module. "only" exists only at r0, so asking for it at r1
    // throws AcceleratorProgramNotListed instead of taking it from another revision.
    const AcceleratorModuleRuntime runtime(
        scratch.path(), {moduleOf("cpu", ComputeBackend::cpu, "r1", {program("cpu/p", "cpu")}),
                         moduleOf("gpu", ComputeBackend::cuda, "r1", {program("gpu/x/p", "gpu")}),
                         moduleOf("old", ComputeBackend::cuda, "r0",
                                  {program("old/p", "old"), program("old/only", "o")})});
    EXPECT_EQ(runtime.executable("p", "r1"), scratch / "gpu/x/p");
    EXPECT_EQ(runtime.executable("p", "r0"), scratch / "old/p");
    try {
        (void)runtime.executable("only", "r1");
        FAIL() << "found a program of another revision";
    } catch (const AcceleratorProgramNotListed& error) {
        EXPECT_EQ(error, AcceleratorProgramNotListed("only", "r1"));
        EXPECT_EQ(error.description(),
                  "no accelerator module lists the program only at revision r1");
    }
}

TEST_F(AcceleratorModuleRuntimeTest, AMissingUnrunnableOrAlteredFileIsRefused) {
    // The entry records "one", but the file is then rewritten as "two" with full owner
    // permissions, so only its contents differ from the listing.
    auto altered = program("altered", "one");
    writeFile(scratch / "altered", "two");
    fs::permissions(scratch / "altered", fs::perms::owner_all);
    const AcceleratorModuleRuntime runtime(
        scratch.path(),
        {moduleOf("m", ComputeBackend::cpu, "r1",
                  {program("plain", "x", 0600), fileEntry("missing", "x"), altered})});
    // plain lacks execute permission (0600), missing was never written, and altered has other
    // contents; each must be refused as invalidValue.
    for (const auto* name : {"plain", "missing", "altered"}) {
        EXPECT_EQ(testing::thrownCase<PrivateBetaOperationError>(
                      [&] { (void)runtime.executable(name, "r1"); }),
                  PrivateBetaOperationError::Case::invalidValue)
            << name;
    }
}

class AssembledHostsTest : public ::testing::Test {
  protected:
    // The assembly keeps its modules, state and workspaces under the scratch folder, so the
    // expected shader cache is state/ShaderCache there.
    AcceleratorAssembly assembly() const {
        PosixRuntimeProcessStarter::Settings settings;
        settings.qualityOfService = RuntimeQualityOfService::userInitiated;
        return AcceleratorAssembly(scratch / "modules", scratch / "state", probe, "linux", "x86_64",
                                   std::make_shared<NoLayout>(),
                                   std::make_shared<PosixRuntimeProcessStarter>(settings),
                                   scratch / "workspaces", "1.0", {});
    }
    // The choice names module "chosen". A CPU module is listed before it, and only the chosen
    // module carries the given workloads.
    AssembledEngine engine(
        ComputeBackend backend, std::optional<ComputeDevice> device,
        std::optional<std::vector<SherpaWorkload>> workloads = std::nullopt) const {
        return AssembledEngine{AcceleratorChoice("sherpa-onnx", "chosen", backend, device),
                               scratch / "state/accelerators/sherpa-onnx",
                               {moduleOf("cpu", ComputeBackend::cpu, "r1", {}),
                                moduleOf("chosen", backend, "r1", {}, std::move(workloads))}};
    }
    // The environment the stand-in program sees when the host's runner starts it.
    std::set<std::string> environmentSeen(const LocalEngineHost& host) {
        // The scenario tells the test engine to report into seen; the lines it writes that start
        // with "env " are its environment variables.
        const auto scenario = scratch / "scenario";
        const auto seen = scratch / "seen";
        std::ofstream(scenario) << "report " << seen.native() << "\n";
        fs::create_directories(scratch / "workspace");
        const auto outcome = host.runner->run(
            ownProgramFolder() / "kavri-test-engine", {scenario.native()}, scratch / "workspace",
            std::make_shared<TranscriptionCancellation>(), 30, {}, {});
        // The run must succeed before the report is read, or the variable set would be empty.
        EXPECT_EQ(outcome.status, 0);
        std::set<std::string> variables;
        std::ifstream in(seen);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("env ")) variables.insert(line.substr(4));
        }
        return variables;
    }

    ScratchFolder scratch;
    std::shared_ptr<const HardwareProbe> probe =
        std::make_shared<testing::ListedProbe>(std::vector{cudaDevice()});
    std::string shaderCache = "XDG_CACHE_HOME=" + (scratch / "state/ShaderCache").native();
};

// "whisper.cpp" is not among the empty engines, so the maker falls back to the bundled, CPU-only
// host. The started program sees only PATH and the shader cache.
TEST_F(AssembledHostsTest, AnEngineWithoutAFolderRunsTheAppsProgramsOnTheCpu) {
    const auto maker = LocalEngineHost::assembled({}, assembly(), probe);
    const auto host = maker("whisper.cpp");
    EXPECT_NE(std::dynamic_pointer_cast<const BundledRuntime>(host.runtime), nullptr);
    EXPECT_EQ(host.gpu.module(), GpuPolicy::cpuOnly().module());
    EXPECT_FALSE(host.gpu.usesGpu(1));
    EXPECT_EQ(environmentSeen(host), (std::set<std::string>{"PATH=/usr/bin:/bin", shaderCache}));
}

TEST_F(AssembledHostsTest, ACpuChoiceDropsTheProvider) {
    // A CPU backend, and a CUDA backend with no device, both end up CPU-only without a provider,
    // yet still run the module runtime from the engine's folder with its modules.
    for (const auto& cpu :
         {engine(ComputeBackend::cpu, std::nullopt), engine(ComputeBackend::cuda, std::nullopt)}) {
        LocalEngineHost::AssembledEngines engines{{"sherpa-onnx", cpu}};
        const auto host = LocalEngineHost::assembled(engines, assembly(), probe)("sherpa-onnx");
        const auto* runtime = dynamic_cast<const AcceleratorModuleRuntime*>(host.runtime.get());
        ASSERT_NE(runtime, nullptr);
        EXPECT_EQ(runtime->directory(), cpu.folder);
        EXPECT_EQ(runtime->modules(), cpu.modules);
        EXPECT_EQ(host.gpu.module(), GpuPolicy::cpuOnly().module());
        EXPECT_EQ(host.gpu.executionProvider(), std::nullopt);
    }
}

// With a CUDA device, the policy comes from the selection: module "chosen", provider "cuda", its
// needs cut to the speakers workload the chosen module names, and the device variables added to
// the environment.
TEST_F(AssembledHostsTest, ACudaChoiceGetsTheStoresPolicyAndItsDeviceVariables) {
    LocalEngineHost::AssembledEngines engines{
        {"sherpa-onnx",
         engine(ComputeBackend::cuda, cudaDevice(), std::vector{SherpaWorkload::speakers})}};
    const auto host = LocalEngineHost::assembled(engines, assembly(), probe)("sherpa-onnx");
    EXPECT_EQ(host.gpu.module(), "chosen");
    ASSERT_TRUE(host.gpu.executionProvider());
    EXPECT_EQ(host.gpu.executionProvider()->name(), "cuda");
    std::set<SherpaWorkload> served;
    for (const auto& [workload, need] : host.gpu.executionProvider()->needs())
        served.insert(workload);
    EXPECT_EQ(served, (std::set<SherpaWorkload>{SherpaWorkload::speakers}));
    EXPECT_EQ(environmentSeen(host),
              (std::set<std::string>{"PATH=/usr/bin:/bin", shaderCache,
                                     "CUDA_DEVICE_ORDER=PCI_BUS_ID", "CUDA_VISIBLE_DEVICES=0"}));
}

}  // namespace
}  // namespace kavri::assembledenginehoststest
