#pragma once
// The Mac's engine programs, which come with the app, described as accelerator modules (one per
// engine and backend of the Mac engine table, CPU and Metal) so that the Mac uses the same
// accelerator selection as the other desktops, and the Mac's engine hosts over that selection.
// Built for the Mac's programs; the Linux programs assemble installed modules instead.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/AcceleratorModule.hpp"
#include "inference/runtime/BundledRuntime.hpp"
#include "inference/runtime/LocalEngineHost.hpp"
#include "inference/score/HardwareProbe.hpp"

namespace kavri {

struct MacAcceleratorModules {
    static constexpr std::string_view operatingSystem = "macos";
    static constexpr std::string_view architecture = "arm64";
    // The lowest macOS for the MLX engine's Metal module.
    static constexpr std::string_view mlxMinimumMacOS = "14.0";

    // One row of the Mac engine table.
    struct Engine {
        std::string engine;
        std::vector<std::string> programs;
        std::string licence;
        std::vector<ComputeBackend> backends;
        std::optional<std::string> minimumMacOS;
    };

    // The Mac engine table: whisper.cpp, llama.cpp, sherpa-onnx, nemo-speech.cpp and the MLX
    // engine, in that order. Made once; any thread.
    static const std::vector<Engine>& engines();
    // This build's version and build number joined by "+"; none unless both are present. Made
    // once; any thread.
    static const std::optional<std::string>& appVersion();

    // The app's listed programs as modules, engine by engine in table order, one per backend of
    // the row; each file entry names its program (path the bare name, sha256 that of the text
    // name + "@" + revision, bytes the file's size). A listed program whose file cannot be
    // looked at is left out with the warning name + " is listed but not in the bundle" (area
    // "accelerators"); an engine without file entries gets no modules. Never throws but for
    // lack of memory; any thread.
    static std::vector<AcceleratorModule> described(const BundledRuntime& runtime);
};

struct MacEngineHosts {
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Describes runtime's programs, lets the selection store of stateDirectory choose for the
    // probe's devices (logging an error, area "accelerators", and choosing nothing when it
    // cannot), reads the failure verdicts once and logs each choice in engine-name order. The
    // maker's hosts share one runner and the given runtime; an engine chosen onto the GPU gets
    // the store's policy, every other one a CPU-only policy saying why. Runs on the caller's
    // thread (waiting for the store's lock); the maker may be called from any thread.
    static LocalEngineHost::Maker mac(const std::filesystem::path& stateDirectory,
                                      const BundledRuntime& runtime,
                                      std::shared_ptr<const HardwareProbe> probe,
                                      std::optional<std::string> appVersion, Clock now);
};

}  // namespace kavri
