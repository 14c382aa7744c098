#include "inference/runtime/RuntimeOutputLines.hpp"

#include <cstdint>
#include <cstring>

#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// True when every byte is ASCII, looked at eight bytes at a time: such a line needs no repair.
bool isAscii(std::string_view text) {
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string RuntimeOutputLines::line() const {
    std::string_view text = partial_;
    if (text.ends_with('\r')) text.remove_suffix(1);
    return isAscii(text) ? std::string(text) : utf8::repaired(text);
}

void RuntimeOutputLines::handOn(LinesOnce& counts, const LineAction& action) {
    ++counts.heard;
    if (counts.heard <= counts.replayed) return;
    ++counts.seen;
    if (action) action(line());
}

void RuntimeOutputLines::feed(std::string_view bytes, LinesOnce& counts, const LineAction& action) {
    while (!bytes.empty()) {
        const void* found = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t length =
            found == nullptr ? bytes.size() : static_cast<const char*>(found) - bytes.data();
        if (!dropping_) {
            if (partial_.size() + length > longest_) {
                partial_.clear();
                dropping_ = true;
            } else {
                partial_.append(bytes.data(), length);
            }
        }
        if (found == nullptr) return;
        if (!dropping_) handOn(counts, action);
        partial_.clear();
        dropping_ = false;
        bytes.remove_prefix(length + 1);
    }
}

void RuntimeOutputLines::finish(LinesOnce& counts, const LineAction& action) {
    if (!dropping_ && !partial_.empty()) handOn(counts, action);
    partial_.clear();
    dropping_ = false;
}

}  // namespace kavri
