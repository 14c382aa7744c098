#pragma once
// What a local engine needs from its surroundings: where its programs are (RuntimeLocating),
// whether it may use the GPU (GpuPolicy) and who runs its programs (RuntimeProcessRunning), as
// a host that engines copy into their own parts. The parts answer whether the engine can run
// and run its programs with the GPU first and the CPU as fall-back. Also the names of the
// local engines, the error of a program run that ended badly and the check of analysis audio.
// Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/TranscriptionEngineAvailability.hpp"
#include "inference/runtime/BundledRuntime.hpp"
#include "inference/runtime/GpuPolicy.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {

// The names of the local engines; they key the host makers and the accelerator choices.
namespace LocalEngine {
inline constexpr std::string_view whisper = "whisper.cpp";
inline constexpr std::string_view llama = "llama.cpp";
inline constexpr std::string_view sherpa = "sherpa-onnx";
inline constexpr std::string_view nemo = "nemo-speech.cpp";
// The catalog's MLX engine name.
std::string_view mlx() noexcept;
}  // namespace LocalEngine

struct RuntimeProgram {
    // The file name of the program named name: the name itself.
    static std::string fileName(std::string_view name) { return std::string(name); }
};

// An engine program run that ended badly.
class ProgramFailed : public KavriError {
  public:
    // program: the program name or a label the engine chooses.
    ProgramFailed(std::string program, std::int32_t status, bool crashed);

    const std::string& program() const noexcept { return program_; }
    std::int32_t status() const noexcept { return status_; }
    bool crashed() const noexcept { return crashed_; }
    bool operator==(const ProgramFailed& other) const noexcept {
        return program_ == other.program_ && status_ == other.status_ && crashed_ == other.crashed_;
    }

    // program + " ended with code 3", or + " ended on a fault, code 11".
    static std::string text(const std::string& program, std::int32_t status, bool crashed);

  private:
    std::string program_;
    std::int32_t status_;
    bool crashed_;
};

struct EngineInput {
    // Four hours of 16-bit mono samples at 16,000 samples per second.
    static constexpr std::size_t largestAudio = 460'800'000;
    // Throws PrivateBetaOperationError::invalidValue for audio that is empty, odd-sized or
    // longer than largestAudio bytes.
    static void checkAudio(std::string_view audio);
};

class AcceleratorAssembly;
struct AssembledEngine;
class HardwareProbe;

struct LocalEngineHost {
    using Maker = std::function<LocalEngineHost(std::string_view engine)>;
    using AssembledEngines = std::map<std::string, AssembledEngine, std::less<>>;

    std::shared_ptr<const RuntimeLocating> runtime;
    GpuPolicy gpu;
    std::shared_ptr<RuntimeProcessRunning> runner;

    // runner defaults to defaultRunner().
    LocalEngineHost(std::shared_ptr<const RuntimeLocating> runtime, GpuPolicy gpu,
                    std::shared_ptr<RuntimeProcessRunning> runner = nullptr);

    // A new system runner over the shared pid record and the engine starter (utility
    // priority, suspending), workspaces in the private workspace root, no device environment,
    // captures as KAVRI_CAPTURE_OUTPUT_DIR says, held runs unloaded after 60 s.
    static std::shared_ptr<RuntimeProcessRunning> defaultRunner();
    // The maker of the programs that come with the app, on the CPU only; the engine name is
    // not looked at.
    static LocalEngineHost unassembled(std::string_view engine);

    // The maker of hosts over an assembly's result, keeping engines, assembly and probe for its
    // life. An assembled engine's programs are found among its laid modules; it gets the
    // store's GPU policy for a choice with a device on a GPU backend (with the sherpa-onnx
    // provider of that backend, cut to the chosen module's workloads), else the CPU only; its
    // runner lays the choice's device variables over the program environment. Any other engine
    // gets the programs that come with the app on the CPU. Every runner uses the folder
    // "ShaderCache" of the assembly's state folder, its starter and workspace root. Each call
    // builds a new host; any thread.
    static Maker assembled(AssembledEngines engines, const AcceleratorAssembly& assembly,
                           std::shared_ptr<const HardwareProbe> probe);
    // The last laid module's engine revision of the first engine (in the map's order) whose
    // program folder holds executable; none when no folder holds it or its list is empty.
    static std::optional<std::string> assembledRevision(const std::filesystem::path& executable,
                                                        const AssembledEngines& engines);
};

struct LocalEngineParts {
    InstalledModelPackage model;
    std::shared_ptr<RuntimeProcessRunning> runner;
    GpuPolicy gpu;
    std::shared_ptr<const RuntimeLocating> runtime;
    // The upstream revision the engine's programs must carry.
    std::string revision;
    // The names of every program the engine runs, in the engine's order.
    std::vector<std::string> programs;

    struct Result {
        RuntimeProcessOutcome outcome;
        bool onGpu = false;
    };
    // Runs the program on the side given (true: the GPU); may throw.
    using Body = std::function<RuntimeProcessOutcome(bool onGpu)>;

    // failed (with one warning in area "engines") when a program cannot be located, else the
    // model package's state. Never throws.
    TranscriptionEngineAvailability availability() const noexcept;
    // Runs on the GPU when the policy allows a run needing bytes, and once more on the CPU when
    // the GPU run fails (recording the GPU failure when that CPU run succeeds). Throws what the
    // body throws, and ProgramFailed when the run that counts ended with a non-zero status.
    Result runOnGpuThenCpu(std::uint64_t bytes, const std::string& program, const Body& body) const;
};

}  // namespace kavri
