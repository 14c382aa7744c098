#pragma once
// Where a line ends in a chunk of a byte stream framed by newlines (the launcher's protocol, an
// engine program's output): the offset of the first newline (the chunk's size when there is
// none), and whether a byte before it has its high bit set. Found in one pass that reads each
// byte once, so that the copy after it reads the bytes from the cache. Pure functions, any
// thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavri::lineends {

struct LineEnd {
    std::size_t offset;
    bool nonAscii;

    bool operator==(const LineEnd&) const = default;
};

// With the widest vectors this processor has.
LineEnd find(std::span<const std::uint8_t> bytes);
// With portable sixteen-byte vectors: the answer of find on any processor.
LineEnd findPortably(std::span<const std::uint8_t> bytes);

}  // namespace kavri::lineends
