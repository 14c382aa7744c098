/*
 * Checks the line framing by feeding bytes to append in one or two chunks and comparing the lines
 * answered and what stays buffered. Every cut of a stream reads the same, invalid UTF-8 becomes
 * U+FFFD, the length limit applies only to the unfinished rest, long lines read the same across
 * search pieces, and encode adds one newline.
 */
#include "channels/launcher/DesktopLauncherLines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/ThrownCase.hpp"

namespace kavri::desktoplauncherlinestest {
namespace {

using Lines = std::vector<std::string>;
using Failure = DesktopLauncherLines::Failure;

// Views the text's bytes without copying, so the text must outlive the span; every call here uses
// the span within the same full expression.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DesktopLauncherLinesTest, LinesCompleteAcrossChunks) {
    DesktopLauncherLines lines;
    EXPECT_EQ(lines.append(bytes("sta")), Lines{});
    EXPECT_EQ(lines.append(bytes("rt kavri-cloud\nquit\n")), (Lines{"start kavri-cloud", "quit"}));
    EXPECT_EQ(lines.buffered(), "");
    // Every cut of one stream gives the same lines.
    const std::string stream = "open\n\nlogs lines a\r\nquit\nende";
    // The cut runs up to stream.size() inclusive, so both an empty first chunk and an empty second
    // chunk are tried.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        DesktopLauncherLines split;
        Lines got = split.append(bytes(std::string_view(stream).substr(0, cut)));
        for (auto& line : split.append(bytes(std::string_view(stream).substr(cut)))) {
            got.push_back(line);
        }
        // The empty line between two newlines is kept, the carriage return stays part of its line,
        // and the unended "ende" waits in the buffer.
        EXPECT_EQ(got, (Lines{"open", "", "logs lines a\r", "quit"})) << cut;
        EXPECT_EQ(split.buffered(), "ende");
    }
}

TEST(DesktopLauncherLinesTest, InvalidUtf8BecomesReplacementCharacters) {
    DesktopLauncherLines lines;
    // The literal is split after \xFF because a hex escape takes every hex digit after it, and
    // \xFFb would be one escape. \xC3 before the newline is a cut sequence and is replaced, while
    // \xC3\xA9 is valid and kept.
    EXPECT_EQ(lines.append(bytes("a\xFF"
                                 "b\xC3\n\xC3\xA9\n")),
              (Lines{"a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD",
                     "\xC3\xA9"}));
}

TEST(DesktopLauncherLinesTest, OnlyTheUnfinishedRestIsMeasured) {
    // limit is exactly maximumLine bytes, which may still wait unended; one more byte goes over.
    const std::string limit(DesktopLauncherLines::maximumLine, 'x');
    {
        DesktopLauncherLines lines;
        EXPECT_EQ(lines.append(bytes(limit)), Lines{});
        EXPECT_EQ(testing::thrownCase<Failure>([&] { lines.append(bytes("y")); }),
                  Failure::Case::tooLong);
        EXPECT_EQ(lines.buffered().size(), DesktopLauncherLines::maximumLine + 1);
    }
    {
        DesktopLauncherLines lines;
        EXPECT_EQ(testing::thrownCase<Failure>([&] { lines.append(bytes(limit + "y")); }),
                  Failure::Case::tooLong);
    }
    {
        // A line longer than the limit that arrives whole with its newline is a line.
        DesktopLauncherLines lines;
        // Only what waits after the complete lines are taken out is measured, so 1,999,999 bytes
        // ended in the same chunk read as one line.
        const std::string whole = std::string(1'999'999, 'z') + "\n";
        const auto got = lines.append(bytes(whole));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 1'999'999u);
    }
    {
        // The lines finished before an oversized rest in the same chunk are lost with it.
        DesktopLauncherLines lines;
        EXPECT_EQ(
            testing::thrownCase<Failure>([&] { lines.append(bytes("open\n" + limit + "y")); }),
            Failure::Case::tooLong);
        // The throw drops the already finished "open", and only limit + "y" stays buffered.
        EXPECT_EQ(lines.buffered(), limit + "y");
    }
    {
        DesktopLauncherLines lines;
        EXPECT_EQ(lines.append(bytes("open\n" + limit)), Lines{"open"});
        EXPECT_EQ(lines.append(bytes("\n")), Lines{limit});
    }
}

// Long lines are searched and buffered a piece at a time: lengths around the pieces, with a
// two-byte character across a piece's end (kept) and an invalid byte (replaced), read the same
// in one chunk as cut in two anywhere.
TEST(DesktopLauncherLinesTest, LongLinesReadTheSameHoweverTheyAreCut) {
    // The lengths are just past one 16,384-byte search piece, just past two, and over several.
    // With "a\n" first, the second piece covers the line's bytes 0 to 16,383, so the two-byte
    // character put at 16,383 straddles that piece's end when the stream comes whole.
    for (const std::size_t length : {16'385u, 16'386u, 32'769u, 70'000u}) {
        std::string line(length, 'k');
        line.replace(16'383, 2, "\xC3\xA9");
        const std::string stream = "a\n" + line + "\n" + line + "\xFF\nrest";
        const Lines expected = {"a", line, line + "\xEF\xBF\xBD"};
        for (const std::size_t place : {std::size_t{0}, std::size_t{1}, std::size_t{16'386},
                                        std::size_t{40'000}, stream.size()}) {
            // 40,000 is past the end of the shorter streams: for length 16,385 the stream is
            // 32,779 bytes, hence the min.
            const std::size_t cut = std::min(place, stream.size());
            DesktopLauncherLines lines;
            Lines got = lines.append(bytes(std::string_view(stream).substr(0, cut)));
            for (auto& each : lines.append(bytes(std::string_view(stream).substr(cut))))
                got.push_back(each);
            EXPECT_EQ(got, expected) << length << " cut at " << cut;
            EXPECT_EQ(lines.buffered(), "rest");
        }
    }
}

TEST(DesktopLauncherLinesTest, EncodeEndsTheLineWithOneNewline) {
    EXPECT_EQ(DesktopLauncherLines::encode("icon hide"),
              (std::vector<std::uint8_t>{'i', 'c', 'o', 'n', ' ', 'h', 'i', 'd', 'e', '\n'}));
    EXPECT_EQ(DesktopLauncherLines::encode(""), std::vector<std::uint8_t>{'\n'});
}

}  // namespace
}  // namespace kavri::desktoplauncherlinestest
