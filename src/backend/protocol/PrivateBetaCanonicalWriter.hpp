#pragma once
// The length-prefixed writer behind every byte string of the operation protocol that is hashed,
// signed or authenticated. Each text or byte field is its 4-byte big-endian length and its bytes,
// each integer 8 big-endian bytes, so two different field sequences never give the same bytes.
// A plain value: copies grow independently. Not for concurrent use of one writer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kavri {

class PrivateBetaCanonicalWriter {
  public:
    // Opens with the operation protocol's canonical profile as the first field.
    PrivateBetaCanonicalWriter();
    // Opens with the given profile text as the first field. Throws PrivateBetaOperationError
    // invalidValue for a profile of 2^32 bytes or more.
    explicit PrivateBetaCanonicalWriter(std::string_view profile);

    // Appends the byte count (4 bytes, big-endian) and the bytes. A field of 2^32 bytes or more
    // is refused with PrivateBetaOperationError invalidValue and nothing is appended.
    void addBytes(std::span<const std::uint8_t> bytes);
    // Appends the text's UTF-8 bytes as addBytes does (counted in bytes, not normalised).
    void addString(std::string_view text);
    // Appends the value as 8 big-endian bytes, with no length.
    void addUInt64(std::uint64_t value);

    // The bytes written so far.
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }

  private:
    void addField(const std::uint8_t* bytes, std::size_t count);

    std::vector<std::uint8_t> data_;
};

}  // namespace kavri
