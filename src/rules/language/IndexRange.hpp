#pragma once
// A half-open range of sample or byte indexes of a recording.

#include <cstdint>

namespace kavri {

struct IndexRange {
    std::int64_t start = 0;  // first index
    std::int64_t end = 0;    // one past the last index

    std::int64_t length() const { return end - start; }
    bool operator==(const IndexRange&) const = default;
};

}  // namespace kavri
