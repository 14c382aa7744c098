/*
 * Checks each rule of DesktopWindowRules against expected answers. The decisions are tested over
 * every input combination or a table of rows. The fitting functions are tested over rows that
 * include the 32-bit extremes, where sums such as area start plus area extent would overflow 32
 * bits.
 */
#include "channels/desktop/DesktopWindowRules.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kavri {
namespace {

using Rules = DesktopWindowRules;
// The 32-bit extremes, used in rows whose intermediate sums only fit in 64 bits.
constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t least = std::numeric_limits<std::int32_t>::min();

TEST(DesktopWindowRulesTest, FirstFrameIconWaitAndClose) {
    EXPECT_EQ(Rules::firstFrame(false, false), Rules::FirstFrame::show);
    EXPECT_EQ(Rules::firstFrame(false, true), Rules::FirstFrame::show);
    EXPECT_EQ(Rules::firstFrame(true, true), Rules::FirstFrame::stayHidden);
    EXPECT_EQ(Rules::firstFrame(true, false), Rules::FirstFrame::waitForIcon);

    EXPECT_EQ(Rules::iconWaitEnded(false, false), Rules::IconWaitEnd::showMinimized);
    EXPECT_EQ(Rules::iconWaitEnded(true, false), Rules::IconWaitEnd::nothing);
    EXPECT_EQ(Rules::iconWaitEnded(false, true), Rules::IconWaitEnd::nothing);
    EXPECT_EQ(Rules::iconWaitEnded(true, true), Rules::IconWaitEnd::nothing);

    struct CloseRow {
        bool quitting, iconShown, wordsKnown;
        Rules::Close answer;
    };
    // Covers precedence: quitting closes even with the icon shown, the icon hides whatever
    // wordsKnown is, and only wordsKnown without the other two gives hideAndTell.
    const CloseRow rows[] = {
        {true, true, true, Rules::Close::close},         {true, false, false, Rules::Close::close},
        {false, true, false, Rules::Close::hide},        {false, true, true, Rules::Close::hide},
        {false, false, true, Rules::Close::hideAndTell}, {false, false, false, Rules::Close::close},
    };
    for (const CloseRow& row : rows) {
        EXPECT_EQ(Rules::close(row.quitting, row.iconShown, row.wordsKnown), row.answer)
            << row.quitting << row.iconShown << row.wordsKnown;
    }
}

TEST(DesktopWindowRulesTest, IconChangeOverAllThirtyTwoInputs) {
    // Bits 1, 2, 4, 8 and 16 set p1 to p5, so the loop visits all 32 combinations once.
    for (int bits = 0; bits < 32; ++bits) {
        const bool p1 = bits & 1, p2 = bits & 2, p3 = bits & 4, p4 = bits & 8, p5 = bits & 16;
        Rules::IconChange expected = Rules::IconChange::nothing;
        // The two conditions exclude each other, since hide needs p1 and showMinimized needs it
        // clear, so their order does not matter.
        if (p3 && p1 && p2 && p4 && p5) expected = Rules::IconChange::hide;
        if (p3 && !p1 && !p4) expected = Rules::IconChange::showMinimized;
        EXPECT_EQ(Rules::iconChange(p1, p2, p3, p4, p5), expected) << bits;
    }
}

TEST(DesktopWindowRulesTest, FittedSizes) {
    struct Row {
        std::int32_t width, height, areaWidth, areaHeight;
        Rules::Size answer;
    };
    // Rows in order: an area larger than the window, a smaller one, and one below the minimum.
    // Then zero and negative areas, which cap nothing. Then the extremes, where the lowest value
    // is raised to the minimum.
    const Row rows[] = {
        {1200, 800, 1440, 900, {1200, 800}},      {1200, 800, 1000, 700, {1000, 700}},
        {1200, 800, 300, 400, {360, 480}},        {1200, 800, 0, 0, {1200, 800}},
        {1200, 800, -5, -5, {1200, 800}},         {100, 100, 1440, 900, {360, 480}},
        {most, most, 0, 0, {most, most}},         {most, most, most, 1000, {most, 1000}},
        {least, least, least, least, {360, 480}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Rules::fittedSize(row.width, row.height, row.areaWidth, row.areaHeight),
                  row.answer)
            << row.width << "x" << row.height << " in " << row.areaWidth << "x" << row.areaHeight;
    }
    // Pins the constants, so a change to them fails here as well as in the rows.
    EXPECT_EQ(Rules::defaultSize, (Rules::Size{1200, 800}));
    EXPECT_EQ(Rules::minimumSize, (Rules::Size{360, 480}));
    EXPECT_EQ(Rules::iconWaitSeconds, 10.0);
}

TEST(DesktopWindowRulesTest, FittedFramesIncludingTheThirtyTwoBitExtremes) {
    struct Row {
        std::int32_t x, y, width, height, left, top, areaWidth, areaHeight;
        Rules::Frame answer;
    };
    // Third row: width 800 is capped to 300, then raised to 360. Farthest is 100 + 300 - 360 = 40,
    // and max(min(500, 40), 100) puts x on the area's left edge, 100.
    const Row rows[] = {
        {1000, 50, 800, 600, 0, 25, 1440, 875, {640, 50, 800, 600}},
        {-20, 50, 800, 600, 0, 25, 1440, 875, {0, 50, 800, 600}},
        {500, 50, 800, 600, 100, 25, 300, 875, {100, 50, 360, 600}},
        {500, 900, 800, 600, 0, 0, 0, 0, {0, 0, 800, 600}},
        {500, 900, 800, 600, -70, 33, 0, 0, {-70, 33, 800, 600}},
        // areaLeft + areaWidth - width would overflow 32 bits either way.
        {most, most, 400, 500, most, most, most, most, {most, most, 400, 500}},
        {least, least, 400, 500, most, most, most, most, {most, most, 400, 500}},
        {most, most, most, most, least, least, most, most, {least, least, most, most}},
        {least, least, most, most, least, least, 0, 0, {least, least, most, most}},
        {0, 0, least, least, least, least, least, least, {least, least, 360, 480}},
        {most, least, 360, 480, least, least, most, most, {-361, least, 360, 480}},
    };
    // In the last row, farthest for x is least + most - 360 = -361, which lies between least and
    // most, so x is -361. For y, min(least, -481) is least, so y stays least.
    for (const Row& row : rows) {
        EXPECT_EQ(Rules::fittedFrame(row.x, row.y, row.width, row.height, row.left, row.top,
                                     row.areaWidth, row.areaHeight),
                  row.answer)
            << row.x << "," << row.y << " " << row.width << "x" << row.height;
    }
}

}  // namespace
}  // namespace kavri
