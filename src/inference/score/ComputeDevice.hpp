#pragma once
// One compute device as one programming interface sees it: the description the hardware
// probes report, the computer score grades and the accelerator choice stores.

#include <cstdint>
#include <optional>
#include <string>

#include "inference/score/ComputeBackend.hpp"
#include "inference/score/ComputeDeviceKind.hpp"
#include "inference/score/GraphicsGrade.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class ComputeDevice {
  public:
    // Memberwise; every field is given. Any values are accepted.
    ComputeDevice(ComputeBackend backend, ComputeDeviceKind kind, std::string name,
                  std::string physicalID, std::optional<std::string> vendor,
                  std::optional<std::string> apiVersion, std::optional<std::string> driverVersion,
                  std::optional<std::uint64_t> freeBytes, std::optional<std::uint64_t> totalBytes,
                  std::optional<std::int64_t> apiIndex, std::optional<bool> storage16Bit);

    ComputeBackend backend() const noexcept { return backend_; }
    ComputeDeviceKind kind() const noexcept { return kind_; }
    // The device's name as its interface reports it.
    const std::string& name() const noexcept { return name_; }
    // A stable identity of the physical device ("cpu" for the processor).
    const std::string& physicalID() const noexcept { return physicalID_; }
    const std::optional<std::string>& vendor() const noexcept { return vendor_; }
    const std::optional<std::string>& apiVersion() const noexcept { return apiVersion_; }
    const std::optional<std::string>& driverVersion() const noexcept { return driverVersion_; }
    // Device memory free now and in all, in bytes.
    std::optional<std::uint64_t> freeBytes() const noexcept { return freeBytes_; }
    std::optional<std::uint64_t> totalBytes() const noexcept { return totalBytes_; }
    // The ordinal that the interface's device-selection environment variables name.
    std::optional<std::int64_t> apiIndex() const noexcept { return apiIndex_; }
    // Only recorded and compared.
    std::optional<bool> storage16Bit() const noexcept { return storage16Bit_; }

    // How the computer score rates this device's graphics; none for processors, neural units
    // and backends that are no graphics interface.
    std::optional<GraphicsGrade> graphicsGrade() const noexcept;

    // One object: "backend", "kind", "name" and "physicalID" always, each optional field only
    // when present (never null). Keys are in field order; the enclosing file's writer orders them.
    Json toJson() const;
    // Reads the object toJson writes. The four always-present keys are required with values of
    // the right type and known raw values; optional keys may be missing or null; other keys are
    // ignored. path: where value sits in the enclosing document ("" at the top), for the error.
    // Throws JsonDecodingError.
    static ComputeDevice fromJson(const Json& value, const std::string& path = "");

    bool operator==(const ComputeDevice&) const = default;

  private:
    ComputeBackend backend_;
    ComputeDeviceKind kind_;
    std::string name_;
    std::string physicalID_;
    std::optional<std::string> vendor_;
    std::optional<std::string> apiVersion_;
    std::optional<std::string> driverVersion_;
    std::optional<std::uint64_t> freeBytes_;
    std::optional<std::uint64_t> totalBytes_;
    std::optional<std::int64_t> apiIndex_;
    std::optional<bool> storage16Bit_;
};

}  // namespace kavri
