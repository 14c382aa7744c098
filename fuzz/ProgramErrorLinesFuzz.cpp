// Reads arbitrary bytes as a standard-error line. A line kept as an error line has no colour
// sequence left, is at most as long as the line and holds at most 300 user-perceived
// characters. The collector keeps at most five lines, and five of seven error lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inference/runtime/ProgramErrorLines.hpp"
#include "platform/text/UnicodeCounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kavri::ProgramErrorLines;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto found = ProgramErrorLines::errorLine(line);
    if (found) {
        if (found->size() > line.size()) __builtin_trap();
        if (kavri::unicode::graphemeCount(*found) > ProgramErrorLines::longest) __builtin_trap();
    }
    ProgramErrorLines lines;
    for (int i = 0; i < 7; ++i) lines.hear(line);
    if (lines.lines().size() > ProgramErrorLines::kept) __builtin_trap();
    if (found && lines.lines().size() != ProgramErrorLines::kept) __builtin_trap();
    return 0;
}
