/*
 * Serialises fields into one growing byte vector that is later hashed, signed or authenticated.
 * Text and byte fields go through addField as a 4-byte big-endian length followed by the bytes,
 * and integers as 8 fixed big-endian bytes. The constructor writes the profile as the first field,
 * so every output starts with it.
 */
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"

#include <limits>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"

namespace kavri {

namespace {

// Writes the low byteCount bytes of value, most significant first: with byteCount 4 and value 6 it
// appends 00 00 00 06.
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int byteCount) {
    for (int shift = (byteCount - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace

PrivateBetaCanonicalWriter::PrivateBetaCanonicalWriter()
    : PrivateBetaCanonicalWriter(PrivateBetaOperationProtocol::canonicalProfile) {}

PrivateBetaCanonicalWriter::PrivateBetaCanonicalWriter(std::string_view profile) {
    addString(profile);
}

void PrivateBetaCanonicalWriter::addBytes(std::span<const std::uint8_t> bytes) {
    addField(bytes.data(), bytes.size());
}

void PrivateBetaCanonicalWriter::addString(std::string_view text) {
    addField(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void PrivateBetaCanonicalWriter::addUInt64(std::uint64_t value) {
    appendBigEndian(data_, value, 8);
}

void PrivateBetaCanonicalWriter::addField(const std::uint8_t* bytes, std::size_t count) {
    // A truncated length would let two different field sequences share one byte string.
    if (count > std::numeric_limits<std::uint32_t>::max())
        throw PrivateBetaOperationError::invalidValue();
    // The size check above runs before anything is appended, so a refused field leaves data_
    // exactly as it was.
    appendBigEndian(data_, count, 4);
    data_.insert(data_.end(), bytes, bytes + count);
}

}  // namespace kavri
