/*
 * Holds one compute device's description, rates its graphics from its backend and kind, and writes
 * and reads it as a JSON object. The constructor stores every field as given. toJson writes only
 * the optional fields that are present. fromJson rebuilds the device through JsonFieldReader and
 * reports a bad or missing field as a JsonDecodingError.
 */
#include "inference/score/ComputeDevice.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json/JsonFieldReader.hpp"

namespace kavri {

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

// Metal grades every kind as workingSet. CUDA grades only a gpu, as separateCard. Vulkan grades a
// gpu as separateCard and an integratedGpu as builtIn. Every other pairing has no grade.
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
    // Reached only when backend_ holds a value outside the five named cases.
    return std::nullopt;
}

// Optional fields become keys only when present, so an absent value is a missing key rather than
// null; fromJson reads both a missing key and null back as none.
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
    const JsonFieldReader reader(value, path);
    // The required fields are read into locals first, so they are checked in a fixed order:
    // backend, kind, name, physicalID. A document missing both backend and physicalID therefore
    // reports backend.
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
