#pragma once
// Failure of reading a JSON record into a typed value: a value of the wrong type, a required
// value or key that is missing, or data that no value of the type can hold. Its decoding
// location says where it failed, in the form log lines print.

#include <string>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class JsonDecodingError : public KavriError {
  public:
    enum class Case { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    // expectedType: the unqualified name of the wanted type ("String", "UInt64").
    // path: the coding path, keys joined by "." ("" for the top of the document).
    static JsonDecodingError typeMismatch(const std::string& expectedType, const std::string& path);
    static JsonDecodingError valueNotFound(const std::string& expectedType,
                                           const std::string& path);
    // path: the path of the object that lacks the key.
    static JsonDecodingError keyNotFound(const std::string& key, const std::string& path);
    static JsonDecodingError dataCorrupted(const std::string& path, const std::string& reason);

    Case kind() const noexcept { return kind_; }

  private:
    JsonDecodingError(Case kind, std::string location, const std::string& reason);
    Case kind_;
};

// The coding path of key inside the container at path ("" + "name" gives "name").
std::string jsonCodingPath(const std::string& path, const std::string& key);

}  // namespace kavri
