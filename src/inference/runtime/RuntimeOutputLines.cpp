/*
 * Splits an engine's output stream into lines: feed scans each chunk for line feeds, lines lying
 * whole in a chunk go straight to handOn, and pieces of lines spanning chunks collect in partial_
 * until their end. Too-long lines set dropping_ and are skipped up to their line feed. handOn
 * applies the restart counters and copies the line into the reused handed_ string before calling
 * the action.
 */
#include "inference/runtime/RuntimeOutputLines.hpp"

#include <cstdint>
#include <span>

#include "platform/text/LineEnds.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// Only one carriage return is removed, so "\r\r" becomes "\r".
std::string_view withoutCarriageReturn(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The line as well-formed text into text, whose room is kept for the next line.
void makeText(std::string& text, std::string_view line, bool nonAscii) {
    line = withoutCarriageReturn(line);
    // Validation runs only when the scan found non-ASCII bytes; ASCII text is always well-formed.
    if (nonAscii && !utf8::isValid(line)) {
        text = utf8::repaired(line);
    } else {
        // clear and append: a plain copy into the kept room (assign checks for overlaps).
        text.clear();
        text.append(line);
    }
}

}  // namespace

// A fresh string each call, so handed_ is left untouched.
std::string RuntimeOutputLines::line() const {
    std::string text;
    makeText(text, partial_, partialNonAscii_);
    return text;
}

void RuntimeOutputLines::handOn(std::string_view line, bool nonAscii, LinesOnce& counts,
                                const LineAction& action) {
    ++counts.heard;
    // Every finished line within length counts as heard; for example, with replayed 2 the first
    // two lines of a restarted process are skipped and the third is handed on, making seen 3.
    if (counts.heard <= counts.replayed) return;
    ++counts.seen;
    // Lines are counted even when there is no action.
    if (!action) return;
    makeText(handed_, line, nonAscii);
    action(handed_);
}

void RuntimeOutputLines::keep(std::string_view bytes, bool nonAscii) {
    if (dropping_) return;
    // Once the line would exceed longest_, its collected bytes are dropped and every further piece
    // is ignored until its line feed; such a line is never counted.
    if (partial_.size() + bytes.size() > longest_) {
        partial_.clear();
        partialNonAscii_ = false;
        dropping_ = true;
        return;
    }
    partial_.append(bytes);
    partialNonAscii_ = partialNonAscii_ || nonAscii;
}

// A line that lies whole in the fed bytes is made into text straight from them.
void RuntimeOutputLines::endLine(std::string_view bytes, bool nonAscii, LinesOnce& counts,
                                 const LineAction& action) {
    if (partial_.empty() && !dropping_) {
        // A line lying whole in one chunk that is too long is skipped without being counted.
        if (bytes.size() <= longest_) handOn(bytes, nonAscii, counts, action);
        return;
    }
    keep(bytes, nonAscii);
    // The last piece may itself push the line over the limit, so dropping_ is checked only after
    // keep.
    if (!dropping_) handOn(partial_, partialNonAscii_, counts, action);
    partial_.clear();
    partialNonAscii_ = false;
    dropping_ = false;
}

void RuntimeOutputLines::feed(std::string_view bytes, LinesOnce& counts, const LineAction& action) {
    while (!bytes.empty()) {
        const auto end = lineends::find(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        // No line feed in the rest: it is the start of a line still to come.
        if (end.offset == bytes.size()) {
            keep(bytes, end.nonAscii);
            return;
        }
        endLine(bytes.substr(0, end.offset), end.nonAscii, counts, action);
        bytes.remove_prefix(end.offset + 1);
    }
}

void RuntimeOutputLines::finish(LinesOnce& counts, const LineAction& action) {
    // A partial line still being dropped was already too long and is discarded.
    if (!dropping_ && !partial_.empty()) handOn(partial_, partialNonAscii_, counts, action);
    partial_.clear();
    partialNonAscii_ = false;
    dropping_ = false;
}

}  // namespace kavri
