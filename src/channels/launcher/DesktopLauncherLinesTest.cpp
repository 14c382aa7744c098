#include "channels/launcher/DesktopLauncherLines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/ThrownCase.hpp"

namespace kavri::desktoplauncherlinestest {
namespace {

using Lines = std::vector<std::string>;
using Failure = DesktopLauncherLines::Failure;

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
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        DesktopLauncherLines split;
        Lines got = split.append(bytes(std::string_view(stream).substr(0, cut)));
        for (auto& line : split.append(bytes(std::string_view(stream).substr(cut)))) {
            got.push_back(line);
        }
        EXPECT_EQ(got, (Lines{"open", "", "logs lines a\r", "quit"})) << cut;
        EXPECT_EQ(split.buffered(), "ende");
    }
}

TEST(DesktopLauncherLinesTest, InvalidUtf8BecomesReplacementCharacters) {
    DesktopLauncherLines lines;
    EXPECT_EQ(lines.append(bytes("a\xFF"
                                 "b\xC3\n\xC3\xA9\n")),
              (Lines{"a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD",
                     "\xC3\xA9"}));
}

TEST(DesktopLauncherLinesTest, OnlyTheUnfinishedRestIsMeasured) {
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
        EXPECT_EQ(lines.buffered(), limit + "y");
    }
    {
        DesktopLauncherLines lines;
        EXPECT_EQ(lines.append(bytes("open\n" + limit)), Lines{"open"});
        EXPECT_EQ(lines.append(bytes("\n")), Lines{limit});
    }
}

TEST(DesktopLauncherLinesTest, EncodeEndsTheLineWithOneNewline) {
    EXPECT_EQ(DesktopLauncherLines::encode("icon hide"),
              (std::vector<std::uint8_t>{'i', 'c', 'o', 'n', ' ', 'h', 'i', 'd', 'e', '\n'}));
    EXPECT_EQ(DesktopLauncherLines::encode(""), std::vector<std::uint8_t>{'\n'});
}

}  // namespace
}  // namespace kavri::desktoplauncherlinestest
