#pragma once
// The secret store that the pairing layer's installation-bound secrets use. The platform's
// store is supplied from outside the library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavri {

class CompanionSecretStoring {
  public:
    virtual ~CompanionSecretStoring() = default;
    // The item's bytes, or none when no item has that name; throws when the store fails.
    virtual std::optional<std::vector<std::uint8_t>> read(const std::string& name) = 0;
    // Stores the bytes under the name, replacing an earlier item; throws when the store fails.
    virtual void write(const std::string& name, const std::vector<std::uint8_t>& bytes) = 0;
    // Removes the item; throws when the store fails.
    virtual void remove(const std::string& name) = 0;
};

}  // namespace kavri
