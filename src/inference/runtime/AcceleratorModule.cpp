/*
 * Converts accelerator module manifests to and from JSON. decode parses bytes under a nesting cap,
 * insists on an object, and hands it to fromJson. fromJson reads every field through a
 * JsonFieldReader whose paths name the failing field in errors; file entries and workloads are
 * read by helpers that extend the path with each element's index. toJson writes the same field
 * names, leaving out absent optional fields, so a written manifest reads back through fromJson.
 */
#include "inference/runtime/AcceleratorModule.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonFieldReader.hpp"
#include "platform/json/JsonReader.hpp"

namespace kavri {

namespace {

// Deeper nesting than any manifest needs is refused before it is looked at.
constexpr std::size_t maximumDepth = 64;

// path and sha256 are read before bytes, so a manifest lacking several fields reports path first,
// then sha256.
AcceleratorModuleFile fileFromJson(const Json& value, const std::string& path) {
    const JsonFieldReader reader(value, path);
    auto filePath = reader.requiredText("path");
    auto sha256 = reader.requiredText("sha256");
    return AcceleratorModuleFile(std::move(filePath), std::move(sha256),
                                 reader.requiredSigned("bytes"));
}

std::vector<AcceleratorModuleFile> filesFromJson(const JsonFieldReader& reader) {
    const Json& array = reader.requiredArray("files");
    const auto path = reader.pathOf("files");
    std::vector<AcceleratorModuleFile> files;
    files.reserve(array.size());
    for (std::size_t index = 0; index < array.size(); ++index) {
        // Each element's error path joins the array's path with its index, so a bad third entry is
        // reported under index 2.
        files.push_back(fileFromJson(array[index], jsonCodingPath(path, std::to_string(index))));
    }
    return files;
}

std::optional<std::vector<SherpaWorkload>> workloadsFromJson(const JsonFieldReader& reader) {
    const Json* array = reader.optionalArray("workloads");
    // An absent workloads field yields nullopt, while a present empty array yields an empty
    // vector. toJson keeps that difference by writing "workloads": [] only in the second case.
    if (!array) return std::nullopt;
    const auto path = reader.pathOf("workloads");
    std::vector<SherpaWorkload> workloads;
    for (std::size_t index = 0; index < array->size(); ++index) {
        const Json& element = (*array)[index];
        const auto elementPath = jsonCodingPath(path, std::to_string(index));
        // Each element must be a string naming a known workload. A number throws a type mismatch,
        // and an unknown string throws with the raw text, both at the element's own path.
        if (!element.is_string()) throw JsonDecodingError::typeMismatch("String", elementPath);
        const auto& raw = element.get_ref<const std::string&>();
        const auto workload = SherpaWorkloads::fromRawValue(raw);
        if (!workload) throw JsonFieldReader::unknownRawValue(elementPath, "SherpaWorkload", raw);
        workloads.push_back(*workload);
    }
    return workloads;
}

}  // namespace

AcceleratorModuleFile::AcceleratorModuleFile(std::string path, std::string sha256,
                                             std::int64_t bytes)
    : path_(std::move(path)), sha256_(std::move(sha256)), bytes_(bytes) {}

AcceleratorModule::AcceleratorModule(std::string id, std::string engine, std::string engineRevision,
                                     ComputeBackend backend, std::string operatingSystem,
                                     std::string architecture,
                                     std::optional<std::string> minimumDriver,
                                     std::optional<std::string> minimumAPI,
                                     std::vector<AcceleratorModuleFile> files, std::string licence,
                                     std::optional<std::vector<SherpaWorkload>> workloads)
    : schema_(schema),
      id_(std::move(id)),
      engine_(std::move(engine)),
      engineRevision_(std::move(engineRevision)),
      backend_(backend),
      operatingSystem_(std::move(operatingSystem)),
      architecture_(std::move(architecture)),
      minimumDriver_(std::move(minimumDriver)),
      minimumAPI_(std::move(minimumAPI)),
      files_(std::move(files)),
      licence_(std::move(licence)),
      workloads_(std::move(workloads)) {}

// Optional fields are written only when set, so a module without minimumDriver has no such key
// rather than a null. File entries keep their path, sha256 and bytes names.
Json AcceleratorModule::toJson() const {
    Json object = Json::object();
    object["schema"] = schema_;
    object["id"] = id_;
    object["engine"] = engine_;
    object["engineRevision"] = engineRevision_;
    object["backend"] = ComputeBackends::rawValue(backend_);
    object["operatingSystem"] = operatingSystem_;
    object["architecture"] = architecture_;
    if (minimumDriver_) object["minimumDriver"] = *minimumDriver_;
    if (minimumAPI_) object["minimumAPI"] = *minimumAPI_;
    Json files = Json::array();
    for (const auto& file : files_) {
        files.push_back(
            Json{{"path", file.path()}, {"sha256", file.sha256()}, {"bytes", file.bytes()}});
    }
    object["files"] = std::move(files);
    object["licence"] = licence_;
    if (workloads_) {
        Json workloads = Json::array();
        for (const auto workload : *workloads_) {
            workloads.push_back(SherpaWorkloads::rawValue(workload));
        }
        object["workloads"] = std::move(workloads);
    }
    return object;
}

AcceleratorModule AcceleratorModule::fromJson(const Json& value) {
    // The root path is empty, so field errors name the field alone. Fields are read in a fixed
    // order, and the first failing one in that order is the one reported.
    const JsonFieldReader reader(value, "");
    auto moduleSchema = reader.requiredText("schema");
    auto id = reader.requiredText("id");
    auto engine = reader.requiredText("engine");
    auto engineRevision = reader.requiredText("engineRevision");
    const auto backend =
        reader.requiredRaw("backend", "ComputeBackend", &ComputeBackends::fromRawValue);
    auto operatingSystem = reader.requiredText("operatingSystem");
    auto architecture = reader.requiredText("architecture");
    auto minimumDriver = reader.optionalText("minimumDriver");
    auto minimumAPI = reader.optionalText("minimumAPI");
    auto files = filesFromJson(reader);
    auto licence = reader.requiredText("licence");
    auto workloads = workloadsFromJson(reader);
    AcceleratorModule module(std::move(id), std::move(engine), std::move(engineRevision), backend,
                             std::move(operatingSystem), std::move(architecture),
                             std::move(minimumDriver), std::move(minimumAPI), std::move(files),
                             std::move(licence), std::move(workloads));
    // The constructor fills schema_ from schema. Overwriting it keeps whatever schema text the
    // manifest carried, which is accepted here without comparison.
    module.schema_ = std::move(moduleSchema);
    return module;
}

AcceleratorModule AcceleratorModule::decode(std::string_view bytes) {
    const auto value = JsonReader::plain(bytes, maximumDepth);
    // A parse that yields no value and valid JSON that is not an object (e.g. "[]") both end in
    // the same data-corrupted error at the root.
    if (!value || !value->is_object()) {
        throw JsonDecodingError::dataCorrupted("", "the data is not a JSON object");
    }
    return fromJson(*value);
}

}  // namespace kavri
