// Feeds arbitrary bytes to an output line state in chunks the input chooses, with a small
// longest line so that skipped lines are common. The lines handed on are the same as when the
// bytes are fed one at a time and when they are fed whole; each is well-formed UTF-8, holds no
// line feed and is at most `longest` bytes before repair; a restart replaying the same bytes
// hands nothing on again.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/runtime/RuntimeOutputLines.hpp"
#include "platform/text/Utf8.hpp"

namespace {

using kavri::LinesOnce;
using kavri::RuntimeOutputLines;

std::vector<std::string> fedWhole(const std::string& bytes, std::size_t longest) {
    std::vector<std::string> lines;
    RuntimeOutputLines state(longest);
    LinesOnce counts;
    state.feed(bytes, counts, [&](const std::string& line) { lines.push_back(line); });
    state.finish(counts, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t longest = input.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 8; ++i) cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 32));
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    std::vector<std::string> chunked;
    RuntimeOutputLines state(longest);
    LinesOnce counts;
    const auto keep = [&](const std::string& line) { chunked.push_back(line); };
    std::size_t at = 0;
    for (std::size_t cut = 0; at < bytes.size(); ++cut) {
        const std::size_t length = std::min(cuts[cut % cuts.size()] + 1, bytes.size() - at);
        state.feed(std::string_view(bytes).substr(at, length), counts, keep);
        at += length;
    }
    state.finish(counts, keep);

    std::vector<std::string> single;
    RuntimeOutputLines byBytes(longest);
    LinesOnce byteCounts;
    for (const char byte : bytes) {
        byBytes.feed(std::string_view(&byte, 1), byteCounts,
                     [&](const std::string& line) { single.push_back(line); });
    }
    byBytes.finish(byteCounts, [&](const std::string& line) { single.push_back(line); });

    if (chunked != single || chunked != fedWhole(bytes, longest)) __builtin_trap();
    for (const auto& line : chunked) {
        if (!kavri::utf8::isValid(line) || line.find('\n') != std::string::npos) __builtin_trap();
    }
    if (counts.seen != static_cast<std::int64_t>(chunked.size())) __builtin_trap();

    // The restarted program prints the same bytes: nothing is handed on twice.
    counts.restarted();
    RuntimeOutputLines again(longest);
    bool repeated = false;
    again.feed(bytes, counts, [&](const std::string&) { repeated = true; });
    again.finish(counts, [&](const std::string&) { repeated = true; });
    if (repeated) __builtin_trap();
    return 0;
}
