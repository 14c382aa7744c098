#pragma once
// The manifest of an accelerator module: one build of one engine's programs for one compute
// backend, operating system and processor architecture, with what it requires of the device
// and the exact list of its files. Read and written as JSON by field name. Whether a module may
// be used (its schema, its file paths, the files themselves) is judged by the module reader,
// not here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/SherpaWorkload.hpp"
#include "inference/score/ComputeBackend.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

// One file of a module.
class AcceleratorModuleFile {
  public:
    // Memberwise; any values are accepted.
    AcceleratorModuleFile(std::string path, std::string sha256, std::int64_t bytes);

    // The location inside the module's folder, parts separated by "/".
    const std::string& path() const noexcept { return path_; }
    // The file's SHA-256 digest as 64 lower-case hexadecimal digits.
    const std::string& sha256() const noexcept { return sha256_; }
    std::int64_t bytes() const noexcept { return bytes_; }

    bool operator==(const AcceleratorModuleFile&) const = default;

  private:
    std::string path_;
    std::string sha256_;
    std::int64_t bytes_;
};

class AcceleratorModule {
  public:
    // The schema of every module this system can use.
    static constexpr std::string_view schema = "kavri.accelerator-module.v1";

    // Memberwise, in field order; the schema is always `schema`. Any values are accepted.
    AcceleratorModule(std::string id, std::string engine, std::string engineRevision,
                      ComputeBackend backend, std::string operatingSystem, std::string architecture,
                      std::optional<std::string> minimumDriver,
                      std::optional<std::string> minimumAPI,
                      std::vector<AcceleratorModuleFile> files, std::string licence,
                      std::optional<std::vector<SherpaWorkload>> workloads);

    // The schema the manifest names (a decoded module may name another).
    const std::string& moduleSchema() const noexcept { return schema_; }
    const std::string& id() const noexcept { return id_; }
    const std::string& engine() const noexcept { return engine_; }
    const std::string& engineRevision() const noexcept { return engineRevision_; }
    ComputeBackend backend() const noexcept { return backend_; }
    const std::string& operatingSystem() const noexcept { return operatingSystem_; }
    const std::string& architecture() const noexcept { return architecture_; }
    // Dotted version numbers; absent means no requirement.
    const std::optional<std::string>& minimumDriver() const noexcept { return minimumDriver_; }
    const std::optional<std::string>& minimumAPI() const noexcept { return minimumAPI_; }
    const std::vector<AcceleratorModuleFile>& files() const noexcept { return files_; }
    const std::string& licence() const noexcept { return licence_; }
    // The kinds of sherpa-onnx run the module serves; absent means no restriction.
    const std::optional<std::vector<SherpaWorkload>>& workloads() const noexcept {
        return workloads_;
    }

    // One object with every field under its name in field order; "minimumDriver",
    // "minimumAPI" and "workloads" only when present, "files" always.
    Json toJson() const;
    // Reads an object by key: the required texts, "backend" a raw backend text, "files" an
    // array of objects with "path" and "sha256" texts and "bytes" a whole number in the signed
    // 64-bit range (12.0 counts as 12); the optional keys may be missing or null; other keys
    // are ignored. The schema is not compared. Throws JsonDecodingError. Any thread.
    static AcceleratorModule fromJson(const Json& value);
    // Reads a manifest file's whole bytes: JSON text whose top level is an object, then
    // fromJson. Throws JsonDecodingError (dataCorrupted for bytes that are no JSON object).
    static AcceleratorModule decode(std::string_view bytes);

    bool operator==(const AcceleratorModule&) const = default;

  private:
    std::string schema_;
    std::string id_;
    std::string engine_;
    std::string engineRevision_;
    ComputeBackend backend_;
    std::string operatingSystem_;
    std::string architecture_;
    std::optional<std::string> minimumDriver_;
    std::optional<std::string> minimumAPI_;
    std::vector<AcceleratorModuleFile> files_;
    std::string licence_;
    std::optional<std::vector<SherpaWorkload>> workloads_;
};

}  // namespace kavri
