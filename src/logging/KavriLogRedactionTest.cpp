#include "logging/KavriLogRedaction.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/text/Regex.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {
namespace {

const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string uuidCapitals = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

TEST(KavriLogRedactionTest, RulesTable) {
    struct Case {
        const char* rule;
        std::string text;
        std::string expected;  // with a fresh numbering table
    };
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
        {"letters only are no secret", "x abcdefghijklmnopqrstuvwxyzabcdefghij", "x abcdefghijklmnopqrstuvwxyzabcdefghij"},
        {"digits only are no secret", "n 123456789012345678901234567890123", "n 123456789012345678901234567890123"},
        {"model name is no secret", "model mistralai/mistral-small-3-instruct-2501",
         "model mistralai/mistral-small-3-instruct-2501"},
        {"random token with a slash is a secret", "t ab12/cd34ef56gh78ij90kl12mn34op56qr", "t <key>"},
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
    for (const auto& c : cases) {
        KavriLogIdNumbers ids;
        EXPECT_EQ(KavriLogRedaction::clean(c.text, &ids), c.expected) << c.rule;
    }
}

TEST(KavriLogRedactionTest, IdentifiersWithoutATableStay) {
    EXPECT_EQ(KavriLogRedaction::clean("job " + uuid, nullptr), "job " + uuid);
    EXPECT_EQ(KavriLogRedaction::clean("id 0123456789abcdef0123456789abcdef", nullptr),
              "id 0123456789abcdef0123456789abcdef");
}

TEST(KavriLogRedactionTest, NumberingFollowsFirstAppearanceAcrossCalls) {
    KavriLogIdNumbers ids;
    const std::string other = "00000000-0000-0000-0000-0000000000ab";
    EXPECT_EQ(KavriLogRedaction::clean(other + " " + uuid, &ids), "#1 #2");
    EXPECT_EQ(KavriLogRedaction::clean(uuidCapitals + " then " + other, &ids), "#2 then #1");
    EXPECT_EQ(ids.number("fresh"), "#3");
}

TEST(KavriLogRedactionTest, CutsAt500CharactersNeverInsideOne) {
    const std::string five = std::string(500, 'a');
    EXPECT_EQ(KavriLogRedaction::clean(five, nullptr), five);
    EXPECT_EQ(KavriLogRedaction::clean(five + "b", nullptr), five + "\u2026");

    // The 500th character is a family emoji of several scalars; it is kept whole.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string text = std::string(499, 'a') + family + "tail";
    EXPECT_EQ(KavriLogRedaction::clean(text, nullptr), std::string(499, 'a') + family + "\u2026");

    // The cut counts the redacted text: a long quote shrinks to its mark first.
    const std::string quoted = "\"" + std::string(2000, 'q') + "\" end";
    EXPECT_EQ(KavriLogRedaction::clean(quoted, nullptr), "\"<text>\" end");
}

TEST(KavriLogRedactionTest, IllFormedInputBecomesReplacementCharacters) {
    const std::string out = KavriLogRedaction::clean("a\xFF\xC3z", nullptr);
    EXPECT_TRUE(utf8::isValid(out));
    EXPECT_EQ(out, "a\uFFFD\uFFFDz");
}

// The plain forms of the expressions, applied with plain search semantics, as a reference for
// the rewritten forms that the redaction compiles.
class Reference {
public:
    std::string clean(const std::string& input, KavriLogIdNumbers* ids) const {
        std::u16string text = unicode::toUtf16(input);
        text = doubleQuoted.replaceAll(text, fixed(u"\"<text>\""));
        text = curlyQuoted.replaceAll(text, fixed(u"\u201C<text>\u201D"));
        text = singleQuoted.replaceAll(text, fixed(u"'<text>'"));
        text = link.replaceAll(text, fixed(u"<link>"));
        text = email.replaceAll(text, fixed(u"<email>"));
        text = bearer.replaceAll(text, [](auto all, const auto& m, auto& out) {
            out.append(all.substr(m.groups[0]->begin, m.groups[0]->end - m.groups[0]->begin));
            out.append(u" <key>");
        });
        text = openRouterKey.replaceAll(text, fixed(u"<key>"));
        text = windowsPath.replaceAll(text, fixed(u"<path>"));
        text = unixPath.replaceAll(text, fixed(u"<path>"));
        text = localHost.replaceAll(text, fixed(u"<host>"));
        if (ids) {
            text = identifier.replaceAll(text, [ids](auto all, const auto& m, auto& out) {
                out.append(unicode::toUtf16(ids->number(unicode::toUtf8(piece(all, m.whole)))));
            });
        }
        text = secret.replaceAll(text, [this](auto all, const auto& m, auto& out) {
            const auto s = piece(all, m.whole);
            out.append(spared(s) ? s : std::u16string_view(u"<key>"));
        });
        text = ipv4.replaceAll(text, fixed(u"<address>"));
        text = ipv6.replaceAll(text, [](auto all, const auto& m, auto& out) {
            const auto s = piece(all, m.whole);
            const bool hex = s.find_first_of(u"abcdefABCDEF") != std::u16string_view::npos;
            out.append(s.size() > 5 && (s.find(u"::") != std::u16string_view::npos || hex)
                           ? std::u16string_view(u"<address>")
                           : s);
        });
        text = phone.replaceAll(text, fixed(u"<phone>"));
        text = danishPhone.replaceAll(text, fixed(u"<phone>"));
        std::string out = unicode::toUtf8(text);
        const std::size_t kept = unicode::graphemePrefixBytes(out, 500);
        return kept == out.size() ? out : out.substr(0, kept) + "\u2026";
    }

private:
    static std::u16string_view piece(std::u16string_view all, Regex::Span span) {
        return all.substr(span.begin, span.end - span.begin);
    }
    static Regex::Replacer fixed(std::u16string_view with) {
        return [with](auto, const auto&, auto& out) { out.append(with); };
    }
    bool spared(std::u16string_view s) const {
        if (s.find_first_of(u"0123456789") == std::u16string_view::npos) return true;
        if (s.find_first_of(u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::u16string_view::npos)
            return true;
        if (wholeIdentifier.findsIn(s)) return true;
        if (s.find(u'/') == std::u16string_view::npos || !nameShape.findsIn(s)) return false;
        std::vector<std::u16string_view> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= s.size(); ++i) {
            if (i == s.size() || s[i] == u'-' || s[i] == u'_' || s[i] == u'/') {
                if (i > start) parts.push_back(s.substr(start, i - start));
                start = i + 1;
            }
        }
        std::size_t words = 0;
        for (auto part : parts) {
            if (part.size() >= 15) return false;
            if (nameWord.findsIn(part)) ++words;
        }
        return 2 * words >= parts.size();
    }

    Regex doubleQuoted{R"re("[^"\n]*")re"};
    Regex curlyQuoted{"\u201C[^\u201D\\n]*\u201D"};
    Regex singleQuoted{R"re((?<!\w)'(?:[^'\n]|'(?=\w))*'(?!\w))re"};
    Regex link{R"re(\b[A-Za-z][A-Za-z0-9+.\-]*://\S+)re"};
    Regex email{R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re"};
    Regex bearer{R"re(\b([Bb]earer)\s+\S+)re"};
    Regex openRouterKey{R"re(\bsk-[A-Za-z0-9_\-]{8,})re"};
    Regex windowsPath{R"re(\b[A-Za-z]:\\[^\s"]*)re"};
    Regex unixPath{R"re((?<![\w.])~?(?:/[^\s/:;,()"']+){2,}/?)re"};
    Regex localHost{R"re(\b[A-Za-z0-9\-]+\.local\b)re"};
    Regex identifier{
        R"re(\b(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-f]{32})\b)re"};
    Regex wholeIdentifier{
        R"re(^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-f]{32})$)re"};
    Regex secret{R"re([A-Za-z0-9+/=_\-]{32,})re"};
    Regex nameShape{R"re(^[a-z0-9]+(?:[-_/][a-z0-9]+)+$)re"};
    Regex nameWord{R"re(^[a-z]{3,}$)re"};
    Regex ipv4{R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"};
    Regex ipv6{R"re((?<![\w:])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?![\w:]))re"};
    Regex phone{R"re(\+\d[\d \-]{6,}\d)re"};
    Regex danishPhone{R"re((?<![\w.:/#+\-])\d{2}(?:[ \-]?\d{2}){3}(?![\w.:/\-]))re"};
};

// Random texts built from the pieces the expressions look for must redact exactly as the plain
// forms do.
TEST(KavriLogRedactionTest, RewrittenExpressionsAgreeWithThePlainForms) {
    const std::vector<std::string> pieces = {
        "a", "b", "Z", "e", "f", "0", "1", "9", " ", " ", "\n", "\t", ".", "-", "_", "/", "~", ":", "::",
        "@", "+", "#", "%", "=", ",", ";", "(", "\"", "'", "\u201C", "\u201D", "\u00E6", "\u0301", "\\",
        "C:\\", "://", "http", "sk-", "Bearer ", "bearer", ".local", "12", "34 ", "+45", "192.168.",
        "dead", "BEEF", "0123456789abcdef", "3f2504e0-4f89-41d3-9a0c-", "llama", "/x/y", "\u2028"};
    std::mt19937 random(20240613);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    const Reference reference;
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        KavriLogIdNumbers ours, theirs;
        ASSERT_EQ(KavriLogRedaction::clean(text, &ours), reference.clean(text, &theirs)) << text;
        ASSERT_EQ(KavriLogRedaction::clean(text, nullptr), reference.clean(text, nullptr)) << text;
    }
}

TEST(KavriLogRedactionTest, LongAdversarialLinesAreRedactedWhole) {
    // Runs that a plain backtracking search would retry from every position; these must finish
    // and still redact what follows them.
    const std::vector<std::string> units = {"ab.", "a-", " 'a", "'a", "/a", "\u201Ca", "+1", "a@", "12 "};
    for (const auto& unit : units) {
        std::string text;
        while (text.size() < 256 * 1024) text += unit;
        const std::string out = KavriLogRedaction::clean(text + " 'x' ", nullptr);
        EXPECT_TRUE(utf8::isValid(out)) << unit;
        EXPECT_LE(unicode::graphemeCount(out), 501u) << unit;
        EXPECT_NE(out, "<text>") << unit;  // the engine did not give up
    }
    std::string path;
    while (path.size() < 1024 * 1024) path += "/a";
    EXPECT_EQ(KavriLogRedaction::clean(path + " x", nullptr), "<path> x");
}

}  // namespace
}  // namespace kavri
