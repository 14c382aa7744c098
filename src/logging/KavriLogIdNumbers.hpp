#pragma once
// The table that numbers identifiers while log text is redacted, so that one identifier keeps
// one token ("#1", "#2", ...) across the lines of one log file or one problem report, or of the
// system log until its bounded table starts again.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavri {

class KavriLogIdNumbers {
  public:
    // A table without a limit.
    KavriLogIdNumbers() = default;
    // A table of at most limit identifiers (at least 1): a new identifier beyond them empties
    // the table first, so numbering starts again from "#1".
    explicit KavriLogIdNumbers(std::size_t limit);

    // The identifier's token: "#" and its number, given in order of first appearance from 1 and
    // reused for the same identifier in any letter case (full Unicode lower-casing, so "Æble-1"
    // and "æble-1" share a number). Not thread-safe: its owner serialises every use.
    std::string number(std::string_view identifier);

    std::size_t size() const noexcept { return numbers_.size(); }

  private:
    std::size_t limit_ = 0;  // 0: no limit
    std::unordered_map<std::string, std::size_t> numbers_;
};

}  // namespace kavri
