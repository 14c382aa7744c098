/*
 * Holds the per-engine accelerator choices, the verdicts from trying modules and the per-route
 * speed baselines, and writes and reads them as one JSON record. A choice names the engine, module
 * and backend and perhaps a device, whose apiIndex becomes environment variables for the launched
 * program; a verdict records one module's outcome, and only words-matched keeps the GPU. The
 * fresh-record constructor sorts verdicts by module and derives baselines from the choices through
 * RouteBaselines, while the decoding constructor keeps the file's schema, verdict order and stored
 * baselines as read.
 */
#include "inference/runtime/AcceleratorSelectionRecord.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "inference/runtime/RouteBaselines.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonFieldReader.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

namespace {

// One table serves both rawValue and outcomeFromRawValue, so text and outcome map back and forth
// the same way.
constexpr std::array<std::pair<AcceleratorVerdict::Outcome, std::string_view>, 3> outcomeTexts = {{
    {AcceleratorVerdict::Outcome::crashed, "crashed"},
    {AcceleratorVerdict::Outcome::wordsDiffered, "words-differed"},
    {AcceleratorVerdict::Outcome::wordsMatched, "words-matched"},
}};

// The member under key that must be present, not null and a JSON object.
const Json& requiredObject(const Json& object, const char* key, const std::string& path) {
    // A missing key is reported at the parent path, while null and wrong types are reported at the
    // key's own path.
    const Json* value = member(object, key);
    const auto at = jsonCodingPath(path, key);
    if (value == nullptr) throw JsonDecodingError::keyNotFound(key, path);
    if (value->is_null()) throw JsonDecodingError::valueNotFound("Dictionary", at);
    if (!value->is_object()) throw JsonDecodingError::typeMismatch("Dictionary", at);
    return *value;
}

// A finite number, integer or not, at path.
double finiteNumber(const Json& value, const std::string& path) {
    if (value.is_null()) throw JsonDecodingError::valueNotFound("Double", path);
    if (!value.is_number()) throw JsonDecodingError::typeMismatch("Double", path);
    // Integers are accepted as well and converted to double.
    const double number = value.get<double>();
    // Refuses infinities and NaN, since a JSON value may hold them.
    if (!std::isfinite(number)) throw JsonDecodingError::dataCorrupted(path, "not a finite number");
    return number;
}

double requiredNumber(const Json& object, const char* key, const std::string& path) {
    const Json* value = member(object, key);
    if (value == nullptr) throw JsonDecodingError::keyNotFound(key, path);
    return finiteNumber(*value, jsonCodingPath(path, key));
}

AcceleratorSelectionRecord::Baselines baselinesIn(const Json& record) {
    const Json* routes = member(record, "routeBaselines");
    // Unlike choices and verdicts, routeBaselines may be missing or null and then reads as empty.
    if (routes == nullptr || routes->is_null()) return {};
    if (!routes->is_object()) throw JsonDecodingError::typeMismatch("Dictionary", "routeBaselines");
    AcceleratorSelectionRecord::Baselines baselines;
    for (const auto& [route, factor] : routes->items()) {
        baselines.insert_or_assign(route,
                                   finiteNumber(factor, jsonCodingPath("routeBaselines", route)));
    }
    return baselines;
}

std::vector<AcceleratorVerdict> sortedByModule(std::vector<AcceleratorVerdict> verdicts) {
    // The sort is stable, so verdicts of one module keep the order in which they were given.
    std::stable_sort(verdicts.begin(), verdicts.end(),
                     [](const auto& a, const auto& b) { return a.module() < b.module(); });
    return verdicts;
}

}  // namespace

AcceleratorTime AcceleratorTime::of(std::chrono::system_clock::time_point time) noexcept {
    // The time becomes fractional seconds since the system clock's epoch, minus unixOffsetSeconds,
    // and the result is stored in secondsSince2001.
    const std::chrono::duration<double> sinceUnix = time.time_since_epoch();
    return {sinceUnix.count() - unixOffsetSeconds};
}

AcceleratorChoice::AcceleratorChoice(std::string engine, std::string module, ComputeBackend backend,
                                     std::optional<ComputeDevice> device)
    : engine_(std::move(engine)),
      module_(std::move(module)),
      backend_(backend),
      device_(std::move(device)) {}

AcceleratorChoice::Environment AcceleratorChoice::programEnvironment() const {
    // Without a device, or a device without an index, no variables are set.
    if (!device_ || !device_->apiIndex()) return {};
    const auto ordinal = std::to_string(*device_->apiIndex());
    switch (backend_) {
        case ComputeBackend::cuda:
            // CUDA_DEVICE_ORDER=PCI_BUS_ID makes CUDA number devices by PCI bus, and
            // CUDA_VISIBLE_DEVICES then names the chosen ordinal: index 1 gives "1".
            return {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", ordinal}};
        case ComputeBackend::vulkan:
            // GGML_VK_VISIBLE_DEVICES restricts ggml's Vulkan devices to the given index.
            return {{"GGML_VK_VISIBLE_DEVICES", ordinal}};
        case ComputeBackend::cpu:
        case ComputeBackend::metal:
        case ComputeBackend::openvino:
            return {};
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

Json AcceleratorChoice::toJson() const {
    Json object = Json::object();
    object["engine"] = engine_;
    object["module"] = module_;
    object["backend"] = ComputeBackends::rawValue(backend_);
    // The device is left out when absent; fromJson reads a missing or null device as absent.
    if (device_) object["device"] = device_->toJson();
    return object;
}

AcceleratorChoice AcceleratorChoice::fromJson(const Json& value, const std::string& path) {
    const JsonFieldReader reader(value, path);
    auto engine = reader.requiredText("engine");
    auto module = reader.requiredText("module");
    const auto backend =
        reader.requiredRaw("backend", "ComputeBackend", &ComputeBackends::fromRawValue);
    const Json* device = member(value, "device");
    std::optional<ComputeDevice> chosen;
    if (device != nullptr && !device->is_null()) {
        chosen = ComputeDevice::fromJson(*device, reader.pathOf("device"));
    }
    return AcceleratorChoice(std::move(engine), std::move(module), backend, std::move(chosen));
}

std::string_view AcceleratorVerdict::rawValue(Outcome outcome) noexcept {
    for (const auto& [each, text] : outcomeTexts) {
        if (each == outcome) return text;
    }
    // An outcome outside the table yields an empty text.
    return {};
}

std::optional<AcceleratorVerdict::Outcome> AcceleratorVerdict::outcomeFromRawValue(
    std::string_view text) noexcept {
    for (const auto& [outcome, each] : outcomeTexts) {
        if (each == text) return outcome;
    }
    return std::nullopt;
}

// Crashed and words-differed both count as failures.
bool AcceleratorVerdict::keepsTheGpu(Outcome outcome) noexcept {
    return outcome == Outcome::wordsMatched;
}

AcceleratorVerdict::AcceleratorVerdict(std::string module, std::string moduleRevision,
                                       std::string moduleBuild, std::optional<std::string> device,
                                       std::optional<std::string> driverVersion,
                                       std::optional<std::string> appVersion, Outcome outcome,
                                       AcceleratorTime at)
    : module_(std::move(module)),
      moduleRevision_(std::move(moduleRevision)),
      moduleBuild_(std::move(moduleBuild)),
      device_(std::move(device)),
      driverVersion_(std::move(driverVersion)),
      appVersion_(std::move(appVersion)),
      outcome_(outcome),
      at_(at) {}

Json AcceleratorVerdict::toJson() const {
    Json object = Json::object();
    object["module"] = module_;
    object["moduleRevision"] = moduleRevision_;
    object["moduleBuild"] = moduleBuild_;
    if (device_) object["device"] = *device_;
    if (driverVersion_) object["driverVersion"] = *driverVersion_;
    if (appVersion_) object["appVersion"] = *appVersion_;
    object["outcome"] = rawValue(outcome_);
    // The time is written as a bare number of seconds, fractions kept.
    object["at"] = at_.secondsSince2001;
    return object;
}

AcceleratorVerdict AcceleratorVerdict::fromJson(const Json& value, const std::string& path) {
    const JsonFieldReader reader(value, path);
    auto module = reader.requiredText("module");
    auto revision = reader.requiredText("moduleRevision");
    auto build = reader.requiredText("moduleBuild");
    auto device = reader.optionalText("device");
    auto driver = reader.optionalText("driverVersion");
    auto app = reader.optionalText("appVersion");
    const auto outcome = reader.requiredRaw("outcome", "Outcome", &outcomeFromRawValue);
    // at must be present and finite; an integer is accepted.
    const AcceleratorTime at{requiredNumber(value, "at", path)};
    return AcceleratorVerdict(std::move(module), std::move(revision), std::move(build),
                              std::move(device), std::move(driver), std::move(app), outcome, at);
}

// Builds a fresh record: the schema is the constant, and baselines are computed from choices_
// after it is moved in, which needs choices_ declared before routeBaselines_.
AcceleratorSelectionRecord::AcceleratorSelectionRecord(Choices choices,
                                                       std::vector<AcceleratorVerdict> verdicts)
    : schema_(schema),
      choices_(std::move(choices)),
      verdicts_(sortedByModule(std::move(verdicts))),
      routeBaselines_(RouteBaselines::speeds(choices_)) {}

// Builds a record as decoded: verdicts keep their stored order and baselines are the stored ones,
// not recomputed.
AcceleratorSelectionRecord::AcceleratorSelectionRecord(std::string schema, Choices choices,
                                                       std::vector<AcceleratorVerdict> verdicts,
                                                       Baselines routeBaselines)
    : schema_(std::move(schema)),
      choices_(std::move(choices)),
      verdicts_(std::move(verdicts)),
      routeBaselines_(std::move(routeBaselines)) {}

// Returns the failures in stored verdict order.
std::vector<AcceleratorVerdict> AcceleratorSelectionRecord::failures() const {
    std::vector<AcceleratorVerdict> failures;
    for (const auto& verdict : verdicts_) {
        if (!AcceleratorVerdict::keepsTheGpu(verdict.outcome())) failures.push_back(verdict);
    }
    return failures;
}

// A module appears once for each of its failing verdicts, so names may repeat.
std::vector<std::string> AcceleratorSelectionRecord::failed() const {
    std::vector<std::string> modules;
    for (const auto& verdict : failures()) modules.push_back(verdict.module());
    return modules;
}

// A module with both a matching and a failing verdict appears here and in failed.
std::vector<std::string> AcceleratorSelectionRecord::checked() const {
    std::vector<std::string> modules;
    for (const auto& verdict : verdicts_) {
        if (AcceleratorVerdict::keepsTheGpu(verdict.outcome())) modules.push_back(verdict.module());
    }
    return modules;
}

std::string AcceleratorSelectionRecord::encoded() const {
    Json choices = Json::object();
    for (const auto& [engine, choice] : choices_) choices[engine] = choice.toJson();
    Json verdicts = Json::array();
    for (const auto& verdict : verdicts_) verdicts.push_back(verdict.toJson());
    Json baselines = Json::object();
    for (const auto& [route, factor] : routeBaselines_) baselines[route] = factor;
    const Json record = {{"schema", schema_},
                         {"choices", std::move(choices)},
                         {"verdicts", std::move(verdicts)},
                         {"routeBaselines", std::move(baselines)}};
    // JsonWriter::platformStyle formats the text; decode reads it back through parseJsonText.
    return JsonWriter::platformStyle(record);
}

AcceleratorSelectionRecord AcceleratorSelectionRecord::decode(std::string_view bytes) {
    const Json record = parseJsonText(bytes);
    if (!record.is_object()) {
        // A top-level array, string or number is refused as dataCorrupted at the root path.
        throw JsonDecodingError::dataCorrupted("", "the record is no JSON object");
    }
    const JsonFieldReader reader(record, "");
    // The schema must be present text, but its value is not compared.
    auto recordSchema = reader.requiredText("schema");
    Choices choices;
    // Each choice is stored under its object key; the choice's own engine text is read separately
    // and not compared with the key.
    for (const auto& [engine, choice] : requiredObject(record, "choices", "").items()) {
        choices.insert_or_assign(
            engine, AcceleratorChoice::fromJson(choice, jsonCodingPath("choices", engine)));
    }
    std::vector<AcceleratorVerdict> verdicts;
    const Json& list = reader.requiredArray("verdicts");
    for (std::size_t index = 0; index < list.size(); ++index) {
        verdicts.push_back(AcceleratorVerdict::fromJson(
            list[index], jsonCodingPath("verdicts", "Index " + std::to_string(index))));
    }
    return AcceleratorSelectionRecord(std::move(recordSchema), std::move(choices),
                                      std::move(verdicts), baselinesIn(record));
}

}  // namespace kavri
