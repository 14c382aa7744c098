#include "logging/KavriLogIdNumbers.hpp"

namespace kavri {

std::string KavriLogIdNumbers::number(std::string_view identifier) {
    std::string key(identifier);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto [entry, added] = numbers_.try_emplace(std::move(key), numbers_.size() + 1);
    (void)added;
    std::string token = "#";
    token += std::to_string(entry->second);
    return token;
}

}  // namespace kavri
