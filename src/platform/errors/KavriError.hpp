#pragma once
// The one base of every error the system throws. A log line describes an error by its type
// name, domain, numeric code, the failing location of a decoding error and its description.

#include <exception>
#include <optional>
#include <string>

namespace kavri {

class KavriError : public std::exception {
  public:
    // typeName: the unqualified type name ("CompanionBackendError"); domain: the module-qualified
    // type name ("CompanionBackendCore.CompanionBackendError"); code: for an enumeration of cases,
    // the case's position counted from 0; description: the error's full description text (for a
    // bare enumeration case, the case name).
    KavriError(std::string typeName, std::string domain, int code, std::string description,
               std::optional<std::string> decodingLocation = std::nullopt);

    const std::string& typeName() const noexcept { return typeName_; }
    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }
    // Where a JSON record failed to decode ("keyNotFound id at items.2"); absent for other errors.
    const std::optional<std::string>& decodingLocation() const noexcept {
        return decodingLocation_;
    }

    const char* what() const noexcept override { return description_.c_str(); }

  private:
    std::string typeName_;
    std::string domain_;
    int code_;
    std::string description_;
    std::optional<std::string> decodingLocation_;
};

// Builds the failing location of a JSON decoding failure from its kind and coding path.
// The path is "the top" when empty, otherwise its keys joined by ".".
struct DecodingLocation {
    static std::string typeMismatch(const std::string& expectedType, const std::string& path);
    static std::string valueNotFound(const std::string& expectedType, const std::string& path);
    static std::string keyNotFound(const std::string& key, const std::string& path);
    static std::string dataCorrupted(const std::string& path);
};

}  // namespace kavri
