#include "inference/score/ComputeDevice.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonNumbers.hpp"

namespace kavri {

namespace {

// Reads the fields of one JSON object, failing with the location of the first bad value.
class FieldReader {
  public:
    FieldReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {
        if (!object_.is_object()) throw JsonDecodingError::typeMismatch("Dictionary", path_);
    }

    std::string requiredText(const char* key) const { return text(required(key, "String"), key); }

    std::optional<std::string> optionalText(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(text(*value, key)) : std::nullopt;
    }

    std::optional<std::uint64_t> optionalUnsigned(const char* key) const {
        const Json* value = optional(key);
        if (!value) return std::nullopt;
        return wholeNumber(*value, wholeUInt64, key, "UInt64");
    }

    std::optional<std::int64_t> optionalSigned(const char* key) const {
        const Json* value = optional(key);
        if (!value) return std::nullopt;
        return wholeNumber(*value, wholeInt64, key, "Int");
    }

    std::optional<bool> optionalBool(const char* key) const {
        const Json* value = optional(key);
        if (!value) return std::nullopt;
        if (!value->is_boolean())
            throw JsonDecodingError::typeMismatch("Bool", jsonCodingPath(path_, key));
        return value->get<bool>();
    }

    template <typename Enumeration>
    Enumeration requiredRaw(
        const char* key, const char* typeName,
        std::optional<Enumeration> (*fromRawValue)(std::string_view) noexcept) const {
        const auto raw = requiredText(key);
        if (const auto parsed = fromRawValue(raw)) return *parsed;
        throw JsonDecodingError::dataCorrupted(
            jsonCodingPath(path_, key),
            std::string("no ") + typeName + " has the raw value \"" + raw + "\"");
    }

  private:
    // A number that is not whole or does not fit is corrupted data; any other value the wrong type.
    template <typename Integer>
    Integer wholeNumber(const Json& value, std::optional<Integer> (*convert)(const Json&) noexcept,
                        const char* key, const char* typeName) const {
        const auto path = jsonCodingPath(path_, key);
        if (!value.is_number()) throw JsonDecodingError::typeMismatch(typeName, path);
        if (const auto number = convert(value)) return *number;
        throw doesNotFit(path, typeName);
    }

    static JsonDecodingError doesNotFit(const std::string& path, const char* typeName) {
        return JsonDecodingError::dataCorrupted(
            path, std::string("the number does not fit in ") + typeName);
    }

    const Json& required(const char* key, const char* typeName) const {
        const auto found = object_.find(key);
        if (found == object_.end()) throw JsonDecodingError::keyNotFound(key, path_);
        if (found->is_null())
            throw JsonDecodingError::valueNotFound(typeName, jsonCodingPath(path_, key));
        return *found;
    }

    const Json* optional(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    std::string text(const Json& value, const char* key) const {
        if (!value.is_string())
            throw JsonDecodingError::typeMismatch("String", jsonCodingPath(path_, key));
        return value.get<std::string>();
    }

    const Json& object_;
    std::string path_;
};

}  // namespace

ComputeDevice::ComputeDevice(ComputeBackend backend, ComputeDeviceKind kind, std::string name,
                             std::string physicalID, std::optional<std::string> vendor,
                             std::optional<std::string> apiVersion,
                             std::optional<std::string> driverVersion,
                             std::optional<std::uint64_t> freeBytes,
                             std::optional<std::uint64_t> totalBytes,
                             std::optional<std::int64_t> apiIndex, std::optional<bool> storage16Bit)
    : backend_(backend),
      kind_(kind),
      name_(std::move(name)),
      physicalID_(std::move(physicalID)),
      vendor_(std::move(vendor)),
      apiVersion_(std::move(apiVersion)),
      driverVersion_(std::move(driverVersion)),
      freeBytes_(freeBytes),
      totalBytes_(totalBytes),
      apiIndex_(apiIndex),
      storage16Bit_(storage16Bit) {}

std::optional<GraphicsGrade> ComputeDevice::graphicsGrade() const noexcept {
    switch (backend_) {
        case ComputeBackend::metal:
            return GraphicsGrade::workingSet;
        case ComputeBackend::cuda:
            if (kind_ == ComputeDeviceKind::gpu) return GraphicsGrade::separateCard;
            return std::nullopt;
        case ComputeBackend::vulkan:
            if (kind_ == ComputeDeviceKind::gpu) return GraphicsGrade::separateCard;
            if (kind_ == ComputeDeviceKind::integratedGpu) return GraphicsGrade::builtIn;
            return std::nullopt;
        case ComputeBackend::cpu:
        case ComputeBackend::openvino:
            return std::nullopt;
    }
    return std::nullopt;
}

Json ComputeDevice::toJson() const {
    Json object = Json::object();
    object["backend"] = ComputeBackends::rawValue(backend_);
    object["kind"] = ComputeDeviceKinds::rawValue(kind_);
    object["name"] = name_;
    object["physicalID"] = physicalID_;
    if (vendor_) object["vendor"] = *vendor_;
    if (apiVersion_) object["apiVersion"] = *apiVersion_;
    if (driverVersion_) object["driverVersion"] = *driverVersion_;
    if (freeBytes_) object["freeBytes"] = *freeBytes_;
    if (totalBytes_) object["totalBytes"] = *totalBytes_;
    if (apiIndex_) object["apiIndex"] = *apiIndex_;
    if (storage16Bit_) object["storage16Bit"] = *storage16Bit_;
    return object;
}

ComputeDevice ComputeDevice::fromJson(const Json& value, const std::string& path) {
    const FieldReader reader(value, path);
    const auto backend =
        reader.requiredRaw("backend", "ComputeBackend", &ComputeBackends::fromRawValue);
    const auto kind =
        reader.requiredRaw("kind", "ComputeDeviceKind", &ComputeDeviceKinds::fromRawValue);
    auto name = reader.requiredText("name");
    auto physicalID = reader.requiredText("physicalID");
    return ComputeDevice(backend, kind, std::move(name), std::move(physicalID),
                         reader.optionalText("vendor"), reader.optionalText("apiVersion"),
                         reader.optionalText("driverVersion"), reader.optionalUnsigned("freeBytes"),
                         reader.optionalUnsigned("totalBytes"), reader.optionalSigned("apiIndex"),
                         reader.optionalBool("storage16Bit"));
}

}  // namespace kavri
