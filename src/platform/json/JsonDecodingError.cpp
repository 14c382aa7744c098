/*
 * Builds the four kinds of JSON decoding error. Each factory pairs the location text from
 * DecodingLocation with a reason sentence, and the private constructor puts both into the
 * description while keeping the location apart as the decoding location.
 */
#include "platform/json/JsonDecodingError.hpp"

#include <utility>

namespace kavri {

// The code is the case's position in Case, so typeMismatch is 0 and dataCorrupted 3;
// keyNotFound("id", "items.2") reads "The data couldn't be read: no value for the key id
// (keyNotFound id at items.2)."
JsonDecodingError::JsonDecodingError(Case kind, std::string location, const std::string& reason)
    : KavriError("JsonDecodingError", "KavriPlatform.JsonDecodingError", static_cast<int>(kind),
                 "The data couldn't be read: " + reason + " (" + location + ").", location),
      kind_(kind) {}

JsonDecodingError JsonDecodingError::typeMismatch(const std::string& expectedType,
                                                  const std::string& path) {
    return JsonDecodingError(Case::typeMismatch, DecodingLocation::typeMismatch(expectedType, path),
                             "expected a value of type " + expectedType);
}

JsonDecodingError JsonDecodingError::valueNotFound(const std::string& expectedType,
                                                   const std::string& path) {
    return JsonDecodingError(Case::valueNotFound,
                             DecodingLocation::valueNotFound(expectedType, path),
                             "expected a value of type " + expectedType + " but found null");
}

JsonDecodingError JsonDecodingError::keyNotFound(const std::string& key, const std::string& path) {
    return JsonDecodingError(Case::keyNotFound, DecodingLocation::keyNotFound(key, path),
                             "no value for the key " + key);
}

JsonDecodingError JsonDecodingError::dataCorrupted(const std::string& path,
                                                   const std::string& reason) {
    // The caller's reason is used as given, with no added wording.
    return JsonDecodingError(Case::dataCorrupted, DecodingLocation::dataCorrupted(path), reason);
}

std::string jsonCodingPath(const std::string& path, const std::string& key) {
    // Nested keys join with a dot: path "items" and key "2" give "items.2".
    return path.empty() ? key : path + "." + key;
}

}  // namespace kavri
