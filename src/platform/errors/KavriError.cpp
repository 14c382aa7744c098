/*
 * Stores the fields of the common error base and builds the location texts of JSON decoding
 * failures, each made of its kind, its subject and "at" the coding path.
 */
#include "platform/errors/KavriError.hpp"

#include <utility>

namespace kavri {

KavriError::KavriError(std::string typeName, std::string domain, int code, std::string description,
                       std::optional<std::string> decodingLocation)
    : typeName_(std::move(typeName)),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      decodingLocation_(std::move(decodingLocation)) {}

namespace {
// The empty path, the top of the document, reads as "the top": keyNotFound("id", "") gives
// "keyNotFound id at the top", while the path "items.2" gives "keyNotFound id at items.2".
std::string shownPath(const std::string& path) {
    return path.empty() ? "the top" : path;
}
}  // namespace

std::string DecodingLocation::typeMismatch(const std::string& expectedType,
                                           const std::string& path) {
    return "typeMismatch " + expectedType + " at " + shownPath(path);
}

std::string DecodingLocation::valueNotFound(const std::string& expectedType,
                                            const std::string& path) {
    return "valueNotFound " + expectedType + " at " + shownPath(path);
}

std::string DecodingLocation::keyNotFound(const std::string& key, const std::string& path) {
    return "keyNotFound " + key + " at " + shownPath(path);
}

// Corrupted data names no type or key, only where it was found.
std::string DecodingLocation::dataCorrupted(const std::string& path) {
    return "dataCorrupted at " + shownPath(path);
}

}  // namespace kavri
