#include "platform/text/EngineOutputLines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavri::unicode {
namespace {

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> out;
    for (const auto line : engineOutputLines(text)) out.emplace_back(line);
    return out;
}

TEST(EngineOutputLinesTest, SplitsAtEveryNewlineAndTrimsHorizontalSpace) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n\r\n  \t\n", {}},
        {"one", {"one"}},
        {"one\ntwo\n", {"one", "two"}},
        {"one\r\ntwo\rthree", {"one", "two", "three"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d",
         {"a", "b", "c", "d"}},
        {" \t a b \t ", {"a b"}},
        // No-break space and ideographic space are horizontal space; a zero-width space is not.
        {"\xC2\xA0x\xE3\x80\x80", {"x"}},
        {"\xE2\x80\x8Bx", {"\xE2\x80\x8Bx"}},
        // Ill-formed bytes stay and end no line; a lone continuation byte 0x85 is no newline.
        {"a\x85"
         "b\n\xFF",
         {"a\x85"
          "b",
          "\xFF"}},
        // A four-byte scalar holds no newline byte pattern.
        {"\xF0\x9F\x98\x80 smile\n", {"\xF0\x9F\x98\x80 smile"}},
    };
    for (const auto& c : cases) EXPECT_EQ(linesOf(c.text), c.lines) << c.text;
}

TEST(EngineOutputLinesTest, LinesAreViewsIntoTheText) {
    const std::string text = "  first\nsecond  ";
    const auto lines = engineOutputLines(text);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].data(), text.data() + 2);
    EXPECT_EQ(lines[1].data(), text.data() + 8);
}

}  // namespace
}  // namespace kavri::unicode
