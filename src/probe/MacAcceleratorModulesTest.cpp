/*
 * Tests the Mac module description and engine-host maker against a scratch app folder written by
 * the fixture: a manifest of chosen programs plus their files. Each test builds the folder, calls
 * described() or the maker over a probe of the devices set in the test, and checks module ids,
 * file entries, CPU reasons and log lines. The maker always uses the state folder under the
 * scratch folder, the version "1.0+7" and a clock fixed at the epoch, so later store calls in a
 * test see the same record.
 */
#include "probe/MacAcceleratorModules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/models/TranscriptionEngineResult.hpp"
#include "inference/runtime/AcceleratorSelectionStore.hpp"
#include "inference/runtime/testing/ModuleFolderFixture.hpp"
#include "inference/score/testing/ListedProbe.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::macacceleratormodulestest {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::ScratchFolder;
using testing::writeFile;

// The names listed for all five rows of the engine table, so every row gets files and modules.
const std::vector<std::string> everyProgram = {
    "whisper-cli",
    "llama-completion",
    "llama-tokenize",
    "kavri-parakeet",
    "sherpa-onnx-offline-speaker-diarization",
    "kavri-speaker-embed",
    "sherpa-onnx-offline-language-identification",
    "nemo-speech",
    "libnemo_speech_asr.dylib",
    "kavri-parakeet-mlx",
};

// The default "15.1" is above the MLX minimum of 14.0; passing "13.6" puts the device below it.
ComputeDevice metalDevice(std::string macOS = "15.1") {
    return ComputeDevice(ComputeBackend::metal, ComputeDeviceKind::gpu, "Apple M2", "metal:0",
                         "Apple", std::nullopt, std::move(macOS), 16'000'000'000, std::nullopt,
                         std::nullopt, std::nullopt);
}

// The app's programs folder: the named programs with their files (unless missing), each
// listed at revision "rev-" + name.
class MacAcceleratorModulesTest : public ::testing::Test {
  protected:
    // Programs named in missing are listed in the manifest but their files are not written, which
    // makes stat fail in fileEntries.
    BundledRuntime app(const fs::path& folder, const std::vector<std::string>& programs,
                       const std::vector<std::string>& missing = {}) const {
        nlohmann::ordered_json executables = nlohmann::ordered_json::object();
        for (const auto& program : programs) {
            // The manifest's digest field is a fixed filler; described() ignores it and hashes
            // name and revision instead.
            executables[program] = {{"revision", "rev-" + program},
                                    {"sha256", std::string(64, 'a')}};
            if (std::find(missing.begin(), missing.end(), program) == missing.end()) {
                writeFile(folder / program, "bytes of " + program);
            }
        }
        writeFile(folder / "manifest.json",
                  nlohmann::ordered_json{{"version", "kavri.desktop-runtime.v3"},
                                         {"executables", executables}}
                      .dump());
        return BundledRuntime(folder);
    }
    LocalEngineHost::Maker maker(const BundledRuntime& runtime) const {
        // Each call makes a fresh maker, so it reruns the selection and rereads the store's
        // record.
        return MacEngineHosts::mac(state, runtime, std::make_shared<testing::ListedProbe>(devices),
                                   "1.0+7", [] { return std::chrono::system_clock::time_point{}; });
    }

    ScratchFolder scratch;
    fs::path state = scratch / "state";
    std::vector<ComputeDevice> devices;
};

TEST_F(MacAcceleratorModulesTest, DescribesEightModulesInTableOrder) {
    // Eight ids: two backends each for whisper.cpp, llama.cpp and nemo-speech.cpp, one CPU for
    // sherpa-onnx and one Metal for the MLX row.
    const auto modules = MacAcceleratorModules::described(app(scratch / "app", everyProgram));
    std::vector<std::string> ids;
    for (const auto& module : modules) ids.push_back(module.id());
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "whisper.cpp/cpu/macos-arm64", "whisper.cpp/metal/macos-arm64",
                       "llama.cpp/cpu/macos-arm64", "llama.cpp/metal/macos-arm64",
                       "sherpa-onnx/cpu/macos-arm64", "nemo-speech.cpp/cpu/macos-arm64",
                       "nemo-speech.cpp/metal/macos-arm64",
                       std::string(LocalEngine::mlx()) + "/metal/macos-arm64"}));
    EXPECT_EQ(modules[2].engineRevision(), "rev-llama-completion");
    // The nemo row's revision comes from the library rather than nemo-speech, which shows the
    // first kept program is taken in listed() order, not in table order.
    EXPECT_EQ(modules[5].engineRevision(), "rev-libnemo_speech_asr.dylib");
    EXPECT_EQ(modules[7].minimumDriver(), "14.0");
    EXPECT_EQ(modules[1].minimumDriver(), std::nullopt);
    EXPECT_EQ(modules[7].engine(), LocalEngine::mlx());
    // The sherpa row lists four programs, all present, so all four become file entries.
    ASSERT_EQ(modules[4].files().size(), 4U);
    EXPECT_EQ(modules[4].licence(), "Apache-2.0");
    const auto& whisper = modules[0].files().at(0);
    EXPECT_EQ(whisper.path(), "whisper-cli");
    EXPECT_EQ(whisper.sha256(), Sha256::hexDigest("whisper-cli@rev-whisper-cli"));
    EXPECT_EQ(whisper.bytes(),
              static_cast<std::int64_t>(std::string("bytes of whisper-cli").size()));
    EXPECT_EQ(modules[0].moduleSchema(), AcceleratorModule::schema);
    EXPECT_EQ(modules[0].operatingSystem(), "macos");
}

TEST_F(MacAcceleratorModulesTest, TheDigestNamesTheProgramNotItsBytes) {
    const auto one = MacAcceleratorModules::described(app(scratch / "one", {"whisper-cli"}));
    // The file is written before app() and named as missing so app() leaves these longer bytes in
    // place; the digests still match because only name and revision are hashed.
    writeFile(scratch / "two/whisper-cli", "other bytes, other length");
    auto two = app(scratch / "two", {"whisper-cli"}, {"whisper-cli"});
    const auto other = MacAcceleratorModules::described(two);
    EXPECT_EQ(one[0].files()[0].sha256(), other[0].files()[0].sha256());
}

TEST_F(MacAcceleratorModulesTest, AMissingMlxProgramLeavesTheEngineWithoutModulesOrGpuProvider) {
    CapturedLog log;
    const auto runtime =
        app(scratch / "app", {"whisper-cli", "kavri-parakeet-mlx"}, {"kavri-parakeet-mlx"});
    const auto modules = MacAcceleratorModules::described(runtime);
    // Only whisper.cpp's two modules remain: the MLX row's sole program fails stat, so the row
    // emits nothing.
    EXPECT_EQ(modules.size(), 2U);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "accelerators: kavri-parakeet-mlx is listed but not in the bundle"}));
    devices = {metalDevice()};
    // With no MLX module there is no choice and no minimum-macOS module, so the reason falls
    // through to the last one and the module is the bundled name.
    const auto host = maker(runtime)(LocalEngine::mlx());
    EXPECT_EQ(host.gpu.cpuReason(),
              std::string(LocalEngine::mlx()) + " has no GPU provider on this computer");
    EXPECT_EQ(host.gpu.module(), TranscriptionModule::bundled);
    EXPECT_FALSE(host.gpu.usesGpu(1));
}

TEST_F(MacAcceleratorModulesTest, AnMlxEngineKeptOffAnOldMetalNeedsANewerMacOS) {
    // At 13.6 the MLX Metal module is not chosen, and its minimum macOS selects the newer-macOS
    // reason, while whisper.cpp still gets Metal.
    devices = {metalDevice("13.6")};
    const auto makeHost = maker(app(scratch / "app", everyProgram));
    const auto mlx = makeHost(LocalEngine::mlx());
    EXPECT_EQ(mlx.gpu.cpuReason(),
              std::string(LocalEngine::mlx()) + " needs macOS 14.0 or later on a Metal GPU");
    const auto whisper = makeHost(LocalEngine::whisper);
    EXPECT_EQ(whisper.gpu.module(), "whisper.cpp/metal/macos-arm64");
    EXPECT_EQ(whisper.gpu.cpuReason(), std::nullopt);
    const auto sherpa = makeHost(LocalEngine::sherpa);
    EXPECT_EQ(sherpa.gpu.module(), "sherpa-onnx/cpu/macos-arm64");
    EXPECT_EQ(sherpa.gpu.cpuReason(), "sherpa-onnx has no GPU provider on this computer");
    // Hosts from one maker share the same runner and runtime pointers.
    EXPECT_EQ(whisper.runner, sherpa.runner);
    EXPECT_EQ(whisper.runtime, sherpa.runtime);
}

TEST_F(MacAcceleratorModulesTest, ACrashedMetalModuleKeepsItsEngineOnTheCpu) {
    devices = {metalDevice()};
    const auto runtime = app(scratch / "app", everyProgram);
    (void)maker(runtime);
    const AcceleratorSelectionStore store(state, "1.0+7",
                                          [] { return std::chrono::system_clock::time_point{}; });
    store.markFailed("whisper.cpp/metal/macos-arm64", MacAcceleratorModules::described(runtime),
                     AcceleratorVerdict::Outcome::crashed);
    // Captures only the second maker's log lines, which are in ascending engine-name order and
    // show whisper.cpp moved to CPU.
    CapturedLog log;
    const auto host = maker(runtime)(LocalEngine::whisper);
    EXPECT_EQ(host.gpu.cpuReason(), "the GPU failed before");
    EXPECT_EQ(host.gpu.module(), "whisper.cpp/cpu/macos-arm64");
    EXPECT_EQ(log.messages(KavriLog::Level::info),
              (std::vector<std::string>{
                  "llama.cpp runs on metal (llama.cpp/metal/macos-arm64)",
                  std::string(LocalEngine::mlx()) + " runs on metal (" +
                      std::string(LocalEngine::mlx()) + "/metal/macos-arm64)",
                  "nemo-speech.cpp runs on metal (nemo-speech.cpp/metal/macos-arm64)",
                  "sherpa-onnx runs on cpu (sherpa-onnx/cpu/macos-arm64)",
                  "whisper.cpp runs on cpu (whisper.cpp/cpu/macos-arm64)"}));
}

TEST_F(MacAcceleratorModulesTest, AChoiceThatCannotBeRecordedKeepsEveryEngineOnTheCpu) {
    devices = {metalDevice()};
    // A plain file where the state folder should be makes the store throw, so one error is logged
    // and no engine has a choice.
    writeFile(state, "a file where the state folder belongs");
    CapturedLog log;
    const auto host = maker(app(scratch / "app", everyProgram))(LocalEngine::whisper);
    ASSERT_EQ(log.messages(KavriLog::Level::error).size(), 1U);
    // rfind from position 0 returning 0 checks that the message starts with the given text.
    EXPECT_EQ(log.messages(KavriLog::Level::error)[0].rfind("the choice could not be recorded", 0),
              0U);
    EXPECT_EQ(host.gpu.cpuReason(), "whisper.cpp has no GPU provider on this computer");
}

TEST_F(MacAcceleratorModulesTest, AnUnreadableAppManifestDescribesNothing) {
    // A folder with no manifest lists no programs, so no row emits modules.
    EXPECT_TRUE(MacAcceleratorModules::described(BundledRuntime(scratch / "none")).empty());
}

}  // namespace
}  // namespace kavri::macacceleratormodulestest
