#pragma once
// The accelerator selection record ("accelerators.json" in a state folder) and its parts: the
// module and device chosen for each engine, and the verdicts of trial runs of modules on this
// computer. Plain immutable values compared field by field; any thread. The file name and
// schema are the ones the kept-GPU-engines reader of routing reads.
//
// JSON form: each value an object keyed by its field names; absent optionals are left out on
// writing and read as absent when missing or null; keys that are no fields are ignored. A time
// is a JSON number of seconds since 2001-01-01T00:00:00Z.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/KeptGpuEngines.hpp"
#include "inference/score/ComputeBackend.hpp"
#include "inference/score/ComputeDevice.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

// A point in time as the record keeps it: seconds since 2001-01-01T00:00:00Z.
struct AcceleratorTime {
    // Unix time minus this many seconds is the record's time.
    static constexpr double unixOffsetSeconds = 978'307'200;

    double secondsSince2001 = 0;

    static AcceleratorTime of(std::chrono::system_clock::time_point time) noexcept;
    auto operator<=>(const AcceleratorTime&) const = default;
};

class AcceleratorChoice {
  public:
    using Environment = std::map<std::string, std::string, std::less<>>;

    // Memberwise; device: none for a processor module. Any values are accepted.
    AcceleratorChoice(std::string engine, std::string module, ComputeBackend backend,
                      std::optional<ComputeDevice> device);

    const std::string& engine() const noexcept { return engine_; }
    // The id of the chosen accelerator module.
    const std::string& module() const noexcept { return module_; }
    ComputeBackend backend() const noexcept { return backend_; }
    // The device as the choice saw it: a CUDA device's apiIndex is its CUDA ordinal.
    const std::optional<ComputeDevice>& device() const noexcept { return device_; }

    // The variables that pin an engine program to the chosen device: for CUDA and Vulkan with
    // a device that has an apiIndex, that ordinal; none otherwise.
    Environment programEnvironment() const;

    Json toJson() const;
    // Throws JsonDecodingError; path: where value sits in the document.
    static AcceleratorChoice fromJson(const Json& value, const std::string& path);

    bool operator==(const AcceleratorChoice&) const = default;

  private:
    std::string engine_;
    std::string module_;
    ComputeBackend backend_;
    std::optional<ComputeDevice> device_;
};

class AcceleratorVerdict {
  public:
    enum class Outcome { crashed, wordsDiffered, wordsMatched };

    // "crashed", "words-differed", "words-matched".
    static std::string_view rawValue(Outcome outcome) noexcept;
    static std::optional<Outcome> outcomeFromRawValue(std::string_view text) noexcept;
    // True for wordsMatched alone: the module may stay on the GPU.
    static bool keepsTheGpu(Outcome outcome) noexcept;

    // Memberwise. moduleRevision and moduleBuild are empty for a module that was not known;
    // device is the physical id of the chosen device. Any values are accepted.
    AcceleratorVerdict(std::string module, std::string moduleRevision, std::string moduleBuild,
                       std::optional<std::string> device, std::optional<std::string> driverVersion,
                       std::optional<std::string> appVersion, Outcome outcome, AcceleratorTime at);

    const std::string& module() const noexcept { return module_; }
    const std::string& moduleRevision() const noexcept { return moduleRevision_; }
    // The module's build digest: 64 lower-case hexadecimal digits.
    const std::string& moduleBuild() const noexcept { return moduleBuild_; }
    const std::optional<std::string>& device() const noexcept { return device_; }
    const std::optional<std::string>& driverVersion() const noexcept { return driverVersion_; }
    const std::optional<std::string>& appVersion() const noexcept { return appVersion_; }
    Outcome outcome() const noexcept { return outcome_; }
    AcceleratorTime at() const noexcept { return at_; }

    Json toJson() const;
    // Throws JsonDecodingError (dataCorrupted for an unknown outcome or a time that is no
    // finite number).
    static AcceleratorVerdict fromJson(const Json& value, const std::string& path);

    bool operator==(const AcceleratorVerdict&) const = default;

  private:
    std::string module_;
    std::string moduleRevision_;
    std::string moduleBuild_;
    std::optional<std::string> device_;
    std::optional<std::string> driverVersion_;
    std::optional<std::string> appVersion_;
    Outcome outcome_;
    AcceleratorTime at_;
};

class AcceleratorSelectionRecord {
  public:
    using Choices = std::map<std::string, AcceleratorChoice, std::less<>>;  // engine → choice
    using Baselines = KeptGpuEngines::Baselines;                            // route → factor

    static constexpr std::string_view fileName = KeptGpuEngines::fileName;
    static constexpr std::string_view schema = KeptGpuEngines::schema;

    // A record of the current schema: the verdicts stably sorted by module, the route baselines
    // those of the choices.
    AcceleratorSelectionRecord(Choices choices, std::vector<AcceleratorVerdict> verdicts);

    // The schema the record names (a decoded record may name another).
    const std::string& recordSchema() const noexcept { return schema_; }
    const Choices& choices() const noexcept { return choices_; }
    const std::vector<AcceleratorVerdict>& verdicts() const noexcept { return verdicts_; }
    const Baselines& routeBaselines() const noexcept { return routeBaselines_; }

    // The verdicts that do not keep the GPU, in record order.
    std::vector<AcceleratorVerdict> failures() const;
    // The module of each failure, in the same order (a module may repeat).
    std::vector<std::string> failed() const;
    // The module of each verdict that keeps the GPU, in record order.
    std::vector<std::string> checked() const;

    // The file's bytes: one line, object keys sorted. Throws JsonWriteError.
    std::string encoded() const;
    // Reads a record's bytes as written, whatever schema it names; "routeBaselines" may be
    // missing. Throws JsonDecodingError (dataCorrupted for bytes that are no JSON object).
    static AcceleratorSelectionRecord decode(std::string_view bytes);

    bool operator==(const AcceleratorSelectionRecord&) const = default;

  private:
    AcceleratorSelectionRecord(std::string schema, Choices choices,
                               std::vector<AcceleratorVerdict> verdicts, Baselines routeBaselines);

    std::string schema_;
    Choices choices_;
    std::vector<AcceleratorVerdict> verdicts_;
    Baselines routeBaselines_;
};

}  // namespace kavri
