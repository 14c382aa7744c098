/*
 * Writes and reads the tombstone of a finished request as one JSON object. Both record overloads
 * build the same six members, including the version tag, and hand the object to recordJSON for its
 * bytes. read checks that the file is there and owner-only, reads it within the store's tombstone
 * limit and decodes it. It then requires the version tag, a readable expiry and both digests as
 * text, and takes resultPlaced only when that member is present.
 */
#include "backend/jobs/OperationTombstone.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/jobs/OperationStoreFiles.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri::operationstore {

namespace {

// Written into every tombstone and required on reading, so a file carrying any other version is
// refused rather than misread.
constexpr std::string_view tombstoneVersion = "kavri.finished-operation.v1";

// Refuses a missing or non-text member. The answer is a reference into object, so it is valid only
// while that object lives.
const std::string& tombstoneText(const Json& object, std::string_view key) {
    const Json* text = member(object, key);
    require(text != nullptr && text->is_string());
    return text->get_ref<const std::string&>();
}

}  // namespace

std::string OperationTombstone::record(const PrivateBetaOperationRequest& request,
                                       std::string_view manifestSHA256,
                                       std::string_view resultCiphertextSHA256, bool resultPlaced) {
    // Takes the identifier and the expiry from the request; the digests and the placed flag pass
    // through unchanged.
    return record(request.requestID(), request.expiresAt(), manifestSHA256, resultCiphertextSHA256,
                  resultPlaced);
}

std::string OperationTombstone::record(std::string_view requestID, UtcMilliseconds expiresAt,
                                       std::string_view manifestSHA256,
                                       std::string_view resultCiphertextSHA256, bool resultPlaced) {
    Json object = Json::object();
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt);
    object["manifestSha256"] = std::string(manifestSHA256);
    object["requestId"] = std::string(requestID);
    object["resultCiphertextSha256"] = std::string(resultCiphertextSHA256);
    object["resultPlaced"] = resultPlaced;
    object["version"] = std::string(tombstoneVersion);
    return recordJSON(object);
}

std::optional<OperationTombstone> OperationTombstone::read(const std::filesystem::path& file) {
    // A missing file is an ordinary "no tombstone" and not an error; every later failure throws.
    if (!isPresent(file)) return std::nullopt;
    // The owner-only check comes before any byte of the file is read.
    requireOwnerOnlyFile(file);
    const Json object =
        decodeObject(readLimited(file, PrivateBetaPersistentOperationStore::maximumTombstoneBytes));
    require(tombstoneText(object, "version") == tombstoneVersion);
    const auto expiresAt = PrivateBetaOperationUTC::date(tombstoneText(object, "expiresAtUtc"));
    require(expiresAt.has_value());
    OperationTombstone tombstone{tombstoneText(object, "manifestSha256"),
                                 tombstoneText(object, "resultCiphertextSha256"), *expiresAt};
    // When the member is absent, resultPlaced keeps its default of true. When it is present, it
    // must be a boolean.
    if (const Json* placed = member(object, "resultPlaced")) {
        require(placed->is_boolean());
        tombstone.resultPlaced = placed->get<bool>();
    }
    return tombstone;
}

}  // namespace kavri::operationstore
