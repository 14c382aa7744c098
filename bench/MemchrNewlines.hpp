#pragma once
// The floor of every line path: memchr finding the newlines of bytes cut into chunks of at most
// chunk bytes (a line running across chunks is searched on in the next, as a reader of a stream
// would), answering how many it found.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace kavri::bench {

inline std::size_t memchrNewlines(std::string_view bytes, std::size_t chunk) {
    std::size_t found = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const char* from = bytes.data() + at;
        const char* end = from + std::min(chunk, bytes.size() - at);
        while (const void* newline =
                   std::memchr(from, '\n', static_cast<std::size_t>(end - from))) {
            ++found;
            from = static_cast<const char*>(newline) + 1;
        }
    }
    return found;
}

}  // namespace kavri::bench
