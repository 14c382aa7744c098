/*
 * Gives each identifier a "#n" token from a map keyed by its lowercased form.
 */
#include "logging/KavriLogIdNumbers.hpp"

#include <algorithm>

#include "platform/text/UnicodeProperties.hpp"

namespace kavri {

KavriLogIdNumbers::KavriLogIdNumbers(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::string KavriLogIdNumbers::number(std::string_view identifier) {
    std::string key = unicode::lowercased(identifier);
    // A new key arriving when the table is full empties it, so the next number restarts at 1.
    if (limit_ != 0 && numbers_.size() >= limit_ && !numbers_.contains(key)) numbers_.clear();
    const auto [entry, added] = numbers_.try_emplace(std::move(key), numbers_.size() + 1);
    (void)added;
    std::string token = "#";
    token += std::to_string(entry->second);
    return token;
}

}  // namespace kavri
