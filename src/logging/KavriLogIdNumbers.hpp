#pragma once
// The table that numbers identifiers while log text is redacted, so that one identifier keeps
// one token ("#1", "#2", ...) across the lines of one log file or one problem report.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavri {

class KavriLogIdNumbers {
  public:
    KavriLogIdNumbers() = default;

    // The identifier's token: "#" and its number, given in order of first appearance from 1 and
    // reused for the same identifier in any letter case. Not thread-safe: its owner serialises
    // every use.
    std::string number(std::string_view identifier);

    std::size_t size() const noexcept { return numbers_.size(); }

  private:
    std::unordered_map<std::string, std::size_t> numbers_;
};

}  // namespace kavri
