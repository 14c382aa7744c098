/*
 * Checks KavriLogRedaction::clean against its rules. A table runs single-rule cases, each with a
 * fresh numbering table. Other tests cover how KavriLogIdNumbers numbers identifiers within one
 * call, across calls and under a bound, and the 500-character cut counted in user-perceived
 * characters. The rest cover ill-formed UTF-8, agreement with PlainLogRedaction on random texts,
 * and long lines shaped to slow a backtracking search. Each test builds its own tables, so
 * numbering starts at #1 unless a test deliberately reuses one table across calls.
 */
#include "logging/KavriLogRedaction.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "logging/PlainLogRedaction.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri::kavrilogredactiontest {
namespace {

// Identifier in the 8-4-4-4-12 hex shape; the capital form below differs only in letter case, and
// the tests expect both to get the same number from one table.
const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string uuidCapitals = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

TEST(KavriLogRedactionTest, RulesTable) {
    struct Case {
        const char* rule;
        std::string text;
        std::string expected;  // with a fresh numbering table
    };
    // Several cases pin the edges of the rewritten expressions. A quote across a line feed stays,
    // as do an unclosed curly quote, a scheme-like run without "://", a one-component path and a
    // path after a word. 32 capital hex digits fail the lower-case identifier form and fall
    // through to the secret step. A time of day has no "::" and no hex letter, and "1::2" is under
    // six characters, so neither is an IPv6 address.
    const std::vector<Case> cases = {
        {"double quotes", R"(said "hello there" now)", R"(said "<text>" now)"},
        {"double quotes, empty", R"(x "" y)", R"(x "<text>" y)"},
        {"double quotes across a line feed", "a \"b\nc\" d", "a \"b\nc\" d"},
        {"curly quotes", "title \u201Cmy notes\u201D end", "title \u201C<text>\u201D end"},
        {"curly quote unclosed", "a \u201Cb \u201Cc", "a \u201Cb \u201Cc"},
        {"single quotes with a contraction", "he said 'don't go' then", "he said '<text>' then"},
        {"apostrophe inside a word", "it's Jane's", "it's Jane's"},
        {"link", "see https://example.com/a?b=1 now", "see <link> now"},
        {"link inside quotes", R"(open "https://example.com/x")", R"(open "<text>")"},
        {"scheme without a link", "a-b-c+d.e: x", "a-b-c+d.e: x"},
        {"e-mail", "mail jane.doe+x@example.co.uk today", "mail <email> today"},
        {"bearer, capital", "Authorization: Bearer abc.def-123", "Authorization: Bearer <key>"},
        {"bearer, small", "bearer\t zzz", "bearer <key>"},
        {"service key", "key sk-or-v1-abcdef12 used", "key <key> used"},
        {"service key too short", "key sk-abc1234", "key sk-abc1234"},
        {"windows path", R"(at C:\Users\jane\a.txt ok)", "at <path> ok"},
        {"unix path", "read /home/jane/notes.txt now", "read <path> now"},
        {"unix path from home, trailing slash", "in ~/Documents/x/ ok", "in <path> ok"},
        {"unix path, one component", "in /tmp ok", "in /tmp ok"},
        {"unix path after a word", "a.b/c/d e", "a.b/c/d e"},
        {"local host", "host jane-mbp.local up", "host <host> up"},
        {"identifier, numbered", "job " + uuid + " and " + uuidCapitals, "job #1 and #1"},
        {"identifier, 32 hex digits", "id 0123456789abcdef0123456789abcdef", "id #1"},
        {"capital hex is a key", "id 0123456789ABCDEF0123456789ABCDEF", "id <key>"},
        {"secret", "token aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC2dE4f", "token <key>"},
        {"letters only are no secret", "x abcdefghijklmnopqrstuvwxyzabcdefghij",
         "x abcdefghijklmnopqrstuvwxyzabcdefghij"},
        {"digits only are no secret", "n 123456789012345678901234567890123",
         "n 123456789012345678901234567890123"},
        {"model name is no secret", "model mistralai/mistral-small-3-instruct-2501",
         "model mistralai/mistral-small-3-instruct-2501"},
        {"random token with a slash is a secret", "t ab12/cd34ef56gh78ij90kl12mn34op56qr",
         "t <key>"},
        {"ipv4", "from 192.168.1.20:8080", "from <address>:8080"},
        {"ipv6 with ::", "via fe80::1%en0", "via <address>%en0"},
        {"ipv6 with hex letters", "via 2001:db8:0:0:0:0:2:1 x", "via <address> x"},
        {"time of day stays", "at 12:30:45 ok", "at 12:30:45 ok"},
        {"short colon run stays", "a 1::2 b", "a 1::2 b"},
        {"phone", "call +45 12 34 56 78 now", "call <phone> now"},
        {"danish phone", "call 12 34 56 78 now", "call <phone> now"},
        {"danish phone after #", "item #12 34 56 78", "item #12 34 56 78"},
        {"danish phone after /", "x/12 34 56 78", "x/12 34 56 78"},
        {"empty", "", ""},
    };
    // A fresh table per case makes every expected number start at #1, so no case depends on the
    // cases before it.
    for (const auto& c : cases) {
        KavriLogIdNumbers ids;
        // Streaming the rule name makes a failing expectation report which row broke.
        EXPECT_EQ(KavriLogRedaction::clean(c.text, &ids), c.expected) << c.rule;
    }
}

// Without a table the identifier step is skipped. The 36-character identifier and the 32-digit run
// still reach the secret step as candidates, but isSpared passes any whole identifier, so both
// stay as written.
TEST(KavriLogRedactionTest, IdentifiersWithoutATableStay) {
    EXPECT_EQ(KavriLogRedaction::clean("job " + uuid, nullptr), "job " + uuid);
    EXPECT_EQ(KavriLogRedaction::clean("id 0123456789abcdef0123456789abcdef", nullptr),
              "id 0123456789abcdef0123456789abcdef");
}

// One table shared by two calls. The first call numbers other as #1 and uuid as #2 in order of
// appearance. The second gives the capital form of uuid #2 again, and the next new key, "fresh",
// gets #3.
TEST(KavriLogRedactionTest, NumberingFollowsFirstAppearanceAcrossCalls) {
    KavriLogIdNumbers ids;
    const std::string other = "00000000-0000-0000-0000-0000000000ab";
    EXPECT_EQ(KavriLogRedaction::clean(other + " " + uuid, &ids), "#1 #2");
    EXPECT_EQ(KavriLogRedaction::clean(uuidCapitals + " then " + other, &ids), "#2 then #1");
    EXPECT_EQ(ids.number("fresh"), "#3");
}

// Calls the table directly, so keys need not look like identifiers. Keys differing only in case,
// non-ASCII letters included, share a number, while a different spelling such as "aeble-1" gets
// its own.
TEST(KavriLogRedactionTest, IdentifiersDifferingInUnicodeCaseShareANumber) {
    KavriLogIdNumbers ids;
    EXPECT_EQ(ids.number("\u00C6ble-1"), "#1");  // "Æble-1"
    EXPECT_EQ(ids.number("\u00E6ble-1"), "#1");  // "æble-1"
    EXPECT_EQ(ids.number("\u00C5RHUS-7"), "#2");
    EXPECT_EQ(ids.number("\u00E5rhus-7"), "#2");
    EXPECT_EQ(ids.number("aeble-1"), "#3");
}

// With a bound of 2, "a" and "b" fill the table and "A" reuses #1. The third distinct key "c"
// clears it and starts again at #1, leaving one entry. So "a" is then new and becomes #2, and "c"
// keeps #1.
TEST(KavriLogRedactionTest, ABoundedTableStartsNumberingAgain) {
    KavriLogIdNumbers ids(2);
    EXPECT_EQ(ids.number("a"), "#1");
    EXPECT_EQ(ids.number("b"), "#2");
    EXPECT_EQ(ids.number("A"), "#1");
    EXPECT_EQ(ids.number("c"), "#1");
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.number("a"), "#2");
    EXPECT_EQ(ids.number("c"), "#1");
    EXPECT_EQ(ids.size(), 2u);
}

// Exactly 500 characters pass unchanged; one more is cut to 500 followed by the ellipsis.
TEST(KavriLogRedactionTest, CutsAt500CharactersNeverInsideOne) {
    const std::string five = std::string(500, 'a');
    EXPECT_EQ(KavriLogRedaction::clean(five, nullptr), five);
    EXPECT_EQ(KavriLogRedaction::clean(five + "b", nullptr), five + "\u2026");

    // The 500th character is a family emoji of several scalars; it is kept whole.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // The family emoji is one grapheme of several scalars joined by zero-width joiners. Its UTF-16
    // length pushes the text past 500 units, so counting happens; counted as graphemes it is the
    // 500th character, and the cut keeps it whole and drops "tail".
    const std::string text = std::string(499, 'a') + family + "tail";
    EXPECT_EQ(KavriLogRedaction::clean(text, nullptr), std::string(499, 'a') + family + "\u2026");

    // The cut counts the redacted text: a long quote shrinks to its mark first.
    const std::string quoted = "\"" + std::string(2000, 'q') + "\" end";
    // The cut applies to the redacted text. The 2006-character input shrinks to a 12-character
    // line, which needs no cut.
    EXPECT_EQ(KavriLogRedaction::clean(quoted, nullptr), "\"<text>\" end");
}

TEST(KavriLogRedactionTest, IllFormedInputBecomesReplacementCharacters) {
    // The byte 0xFF and the lone lead byte 0xC3 each become one U+FFFD, and the following "z"
    // survives instead of being absorbed into the broken sequence.
    const std::string out = KavriLogRedaction::clean("a\xFF\xC3z", nullptr);
    EXPECT_TRUE(utf8::isValid(out));
    EXPECT_EQ(out, "a\uFFFD\uFFFDz");
}

// Random texts built from the pieces the expressions look for must redact exactly as the plain
// forms do.
TEST(KavriLogRedactionTest, RewrittenExpressionsAgreeWithThePlainForms) {
    // Pieces mix the fragments that expressions start on (quotes, schemes, "@", "sk-", ".local",
    // hex runs, path starts) with separators, a combining accent and U+2028. Short random joins
    // therefore land on the boundaries where a rewritten form could part from its plain form. The
    // space is listed twice, so it is drawn twice as often.
    const std::vector<std::string> pieces = {"a",
                                             "b",
                                             "Z",
                                             "e",
                                             "f",
                                             "0",
                                             "1",
                                             "9",
                                             " ",
                                             " ",
                                             "\n",
                                             "\t",
                                             ".",
                                             "-",
                                             "_",
                                             "/",
                                             "~",
                                             ":",
                                             "::",
                                             "@",
                                             "+",
                                             "#",
                                             "%",
                                             "=",
                                             ",",
                                             ";",
                                             "(",
                                             "\"",
                                             "'",
                                             "\u201C",
                                             "\u201D",
                                             "\u00E6",
                                             "\u0301",
                                             "\\",
                                             "C:\\",
                                             "://",
                                             "http",
                                             "sk-",
                                             "Bearer ",
                                             "bearer",
                                             ".local",
                                             "12",
                                             "34 ",
                                             "+45",
                                             "192.168.",
                                             "dead",
                                             "BEEF",
                                             "0123456789abcdef",
                                             "3f2504e0-4f89-41d3-9a0c-",
                                             "llama",
                                             "/x/y",
                                             "\u2028"};
    // A fixed seed makes every run draw the same texts, so a failure repeats, and the failing text
    // is printed with the assertion.
    std::mt19937 random(20240613);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    const PlainLogRedaction reference;
    // 6000 texts of 0 to 24 pieces each are compared with and without a numbering table. Each side
    // has its own table, so any difference in numbering shows as a mismatch.
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        KavriLogIdNumbers ours, theirs;
        // ASSERT stops at the first disagreement, so one bad text is reported instead of
        // thousands.
        ASSERT_EQ(KavriLogRedaction::clean(text, &ours), reference.clean(text, &theirs)) << text;
        ASSERT_EQ(KavriLogRedaction::clean(text, nullptr), reference.clean(text, nullptr)) << text;
    }
}

// Each unit repeated to 256 KiB opens a run that a plain form would search in vain from every
// start. The checks are valid UTF-8, at most 500 graphemes plus the ellipsis (hence 501), and an
// output other than "<text>", the text clean returns when the engine raises RegexError.
TEST(KavriLogRedactionTest, LongAdversarialLinesAreRedactedWhole) {
    // Runs that a plain backtracking search would retry from every position; these must finish
    // and still redact what follows them.
    const std::vector<std::string> units = {"ab.",     "a-", " 'a", "'a", "/a",
                                            "\u201Ca", "+1", "a@",  "12 "};
    for (const auto& unit : units) {
        std::string text;
        while (text.size() < 256 * 1024) text += unit;
        const std::string out = KavriLogRedaction::clean(text + " 'x' ", nullptr);
        EXPECT_TRUE(utf8::isValid(out)) << unit;
        EXPECT_LE(unicode::graphemeCount(out), 501u) << unit;
        EXPECT_NE(out, "<text>") << unit;  // the engine did not give up
    }
    // A 1 MiB run of "/a" components forms one path; the rewritten unixPath expression takes it
    // whole in one match and leaves the following word.
    std::string path;
    while (path.size() < 1024 * 1024) path += "/a";
    EXPECT_EQ(KavriLogRedaction::clean(path + " x", nullptr), "<path> x");
}

}  // namespace
}  // namespace kavri::kavrilogredactiontest
