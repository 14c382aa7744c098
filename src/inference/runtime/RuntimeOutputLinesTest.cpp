/*
 * Feeds chunked bytes through the line splitter and checks the lines handed on, the cut of
 * overlong lines, UTF-8 repair across chunk borders, and the skipping of replayed lines after a
 * restart.
 */
#include "inference/runtime/RuntimeOutputLines.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavri {
namespace {

// Each call uses a new splitter but the caller's counters, as a restarted program would.
std::vector<std::string> linesOf(const std::vector<std::string>& chunks, std::size_t longest,
                                 LinesOnce& counts, bool finish) {
    std::vector<std::string> lines;
    RuntimeOutputLines state(longest);
    const auto keep = [&](const std::string& line) { lines.push_back(line); };
    for (const auto& chunk : chunks) state.feed(chunk, counts, keep);
    if (finish) state.finish(counts, keep);
    return lines;
}

TEST(RuntimeOutputLinesTest, FeedingTable) {
    struct Case {
        std::vector<std::string> chunks;
        std::size_t longest;
        bool finish;
        std::vector<std::string> lines;
    };
    // With longest 4, "1234" passes but "12345" is skipped; a line growing to 6 bytes over three
    // chunks, or left unfinished at 6 bytes, is never handed on; a lone truncated sequence becomes
    // one U+FFFD.
    const Case cases[] = {
        {{"ab", "c\r", "\nd"}, 8, false, {"abc"}},
        {{"ab", "c\r", "\nd"}, 8, true, {"abc", "d"}},
        {{"1234", "\n12345\nok\n"}, 4, false, {"1234", "ok"}},
        {{"123", "45", "6\nok"}, 4, true, {"ok"}},
        {{"123456"}, 4, true, {}},
        {{"\xE2\x82", "\n\xE2\x82\xAC\n"}, 8, false, {"\xEF\xBF\xBD", "\xE2\x82\xAC"}},
        {{"\r\r\n", "\n"}, 8, false, {"\r", ""}},
        // A line begun in an earlier chunk keeps what was seen of its bytes.
        {{"\xC3", "\xA6\n\xC3", "a\n"},
         8,
         false,
         {"\xC3\xA6",
          "\xEF\xBF\xBD"
          "a"}},
        {{"ab", "\xFF\n", "ab\n"}, 8, false, {"ab\xEF\xBF\xBD", "ab"}},
    };
    for (const auto& c : cases) {
        LinesOnce counts;
        EXPECT_EQ(linesOf(c.chunks, c.longest, counts, c.finish), c.lines);
        // Skipped overlong lines are not counted in seen.
        EXPECT_EQ(counts.seen, static_cast<std::int64_t>(c.lines.size()));
    }
}

TEST(RuntimeOutputLinesTest, ARestartSkipsTheLinesHandedOnBefore) {
    LinesOnce counts;
    // "c" has no line feed and finish is not called, so only two lines are seen.
    EXPECT_EQ(linesOf({"a\nb\nc"}, 8, counts, false), (std::vector<std::string>{"a", "b"}));
    counts.restarted();
    // With replayed 2, "a" and "b" are skipped again.
    EXPECT_EQ(linesOf({"a\nb\nc\nd\n"}, 8, counts, false), (std::vector<std::string>{"c", "d"}));
    counts.restarted();
    // With replayed 4, the three finished lines and the finished "d" are all repeats, so nothing
    // is handed on and seen stays 4.
    EXPECT_EQ(linesOf({"a\nb\nc\n", "d"}, 8, counts, true), std::vector<std::string>{});
    EXPECT_EQ(counts.seen, 4);
}

}  // namespace
}  // namespace kavri
