/*
 * Checks the UTF-8 helpers against tables of well-formed and ill-formed bytes. It covers validity,
 * also where a sequence falls within the many-bytes-at-once ASCII scan, stepwise decoding, and
 * repair that turns each maximal ill-formed subpart into one U+FFFD.
 */
#include "platform/text/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kavri {
namespace {

// Each rejected case breaks a different rule. C0, 80 and FE are bytes that cannot start a
// sequence. E0 80, ED A0 and F4 90 fall outside the narrowed second-byte range. E2 82 ends before
// its third byte.
TEST(Utf8Test, ValidityTable) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\x80", false},              // lone continuation
        {"\xFE", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::isValid(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// Each case of the table at every place of long ASCII runs, which are read many bytes at once.
TEST(Utf8Test, ValidityHoldsWhereverASequenceFallsInLongText) {
    const std::pair<std::string_view, bool> sequences[] = {
        {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xE2\x82", false},
        {"\x80", false},    {"\xED\xA0\x80", false},
    };
    for (const auto& [sequence, valid] : sequences) {
        // Offsets 0 to 79 put the sequence at every place within a 32-byte and an 8-byte block, so
        // the block loops and the bytewise tail each stop on it; the 77 trailing bytes keep full
        // blocks after it.
        for (std::size_t before = 0; before < 80; ++before) {
            const std::string text =
                std::string(before, 'a') + std::string(sequence) + std::string(77, 'b');
            EXPECT_EQ(utf8::isValid(text), valid)
                << before << " " << ::testing::PrintToString(sequence);
        }
    }
}

TEST(Utf8Test, DecodeNextAdvancesPastOneScalar) {
    const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80";
    std::size_t index = 0;
    EXPECT_EQ(utf8::decodeNext(text, index), U'a');
    EXPECT_EQ(utf8::decodeNext(text, index), U'\u00E9');
    EXPECT_EQ(utf8::decodeNext(text, index), U'\U0001F600');
    EXPECT_EQ(index, text.size());
    // index now equals the size, so decodeNext answers none without reading a byte.
    EXPECT_EQ(utf8::decodeNext(text, index), std::nullopt);
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

TEST(Utf8Test, RepairReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        std::string_view text;
        std::string_view repaired;
    };
    // The case F1 80 80 E1 80 C2 gives three U+FFFD. E1 is no continuation, so the first step
    // consumes three bytes. C2 fails as the third byte after E1 80, which consumes two. C2 alone
    // at the end is then cut short and consumes one.
    const Case cases[] = {
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\x80"
         "b",
         "a\uFFFD"
         "b"},
        {"\xE2\x82", "\uFFFD"},  // truncated at the end: one subpart
        {"\xE2\x82"
         "a",
         "\uFFFD"
         "a"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // C0 can never start a sequence
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate stops after ED
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xF1\x80\x80\xE1\x80\xC2", "\uFFFD\uFFFD\uFFFD"},
        {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9\uFFFD\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::repaired(c.text), c.repaired) << ::testing::PrintToString(c.text);
        // Equal scalar counts show that each ill-formed subpart became exactly one scalar, never
        // more.
        EXPECT_EQ(utf8::scalars(c.text).size(), utf8::scalars(c.repaired).size());
    }
}

TEST(Utf8Test, DecodeReplacingAlwaysAdvances) {
    const std::string_view text =
        "\xE2\x82"
        "a\xF0\x9F\x98\x80";
    std::size_t index = 0;
    EXPECT_EQ(utf8::decodeReplacing(text, index), utf8::replacementCharacter);
    // E2 82 consumes two bytes: 'a' fails as the third byte, so the step stops before it and 'a'
    // is read next.
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(utf8::decodeReplacing(text, index), U'a');
    EXPECT_EQ(utf8::decodeReplacing(text, index), U'\U0001F600');
    EXPECT_EQ(index, text.size());
}

}  // namespace
}  // namespace kavri
