#pragma once
// Standard base64 (RFC 4648 section 4: "+", "/", "=" padding, no line breaks).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

// The padded standard text of bytes, without line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Appends the padded standard text of a byte string given in pieces to the end of a buffer, so
// that large inputs need no joined copy. With escapedSlashes every "/" is written as "\/", the
// spelling of the platform-style JSON writer, so the text can go straight inside a JSON string.
// Without a buffer it only counts the characters it would write (to size a buffer exactly).
// One appender per text; not thread-safe.
class Base64Appender {
  public:
    Base64Appender(std::string* out, bool escapedSlashes) : out_(out), escaped_(escapedSlashes) {}
    // Encodes the bytes after those added before.
    void add(std::span<const std::uint8_t> bytes);
    // Writes the last group with its padding; nothing may be added afterwards.
    void finish();
    // The characters written (or counted) so far.
    std::size_t length() const noexcept { return length_; }

  private:
    void addGroups(const std::uint8_t* bytes, std::size_t groups);
    void countGroups(const std::uint8_t* bytes, std::size_t groups);
    void writeGroups(const std::uint8_t* bytes, std::size_t groups);

    std::string* out_;
    bool escaped_;
    std::size_t length_ = 0;
    std::uint8_t pending_[3] = {};
    std::size_t pendingCount_ = 0;
};

// The bytes of a padded standard text; none for any character outside the alphabet (blanks and
// line breaks included), a length that is not a multiple of 4, or misplaced padding. Spare low
// bits of the last character are not checked: compare base64Encode of the result with the text
// to admit only the one canonical spelling.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace kavri
