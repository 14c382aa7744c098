/*
 * Applies the redaction patterns to a line in a fixed order over UTF-16 text, replacing each match
 * with a placeholder or a kept piece, then cuts the result to a grapheme limit. Quoted text, links
 * and e-mail addresses are replaced first, so their contents are gone before the path, key and
 * number rules run. Identifiers are numbered only when a KavriLogIdNumbers is given. Long key-like
 * runs pass through spared before being replaced.
 */
#pragma once
// For tests and fuzzing only: the redaction rules with every expression in its plain form and
// plain search semantics. The redaction proper compiles rewritten forms that cost time in
// proportion to a line's length; this one shows what they must agree with. Quadratic on long
// runs, and the engine may give up on long texts (RegexError).

#include <string>
#include <string_view>
#include <vector>

#include "logging/KavriLogIdNumbers.hpp"
#include "platform/text/Regex.hpp"
#include "platform/text/UnicodeCounts.hpp"

namespace kavri {

class PlainLogRedaction {
  public:
    std::string clean(const std::string& input, KavriLogIdNumbers* ids) const {
        std::u16string text = unicode::toUtf16(input);
        text = doubleQuoted.replaceAll(text, fixed(u"\"<text>\""));
        text = curlyQuoted.replaceAll(text, fixed(u"\u201C<text>\u201D"));
        text = singleQuoted.replaceAll(text, fixed(u"'<text>'"));
        text = link.replaceAll(text, fixed(u"<link>"));
        text = email.replaceAll(text, fixed(u"<email>"));
        // Group 0 is the word "Bearer" as written; it is kept, and only the token after the blanks
        // becomes "<key>", with one blank between.
        text = bearer.replaceAll(text, [](auto all, const auto& m, auto& out) {
            out.append(all.substr(m.groups[0]->begin, m.groups[0]->end - m.groups[0]->begin));
            out.append(u" <key>");
        });
        text = openRouterKey.replaceAll(text, fixed(u"<key>"));
        text = windowsPath.replaceAll(text, fixed(u"<path>"));
        text = unixPath.replaceAll(text, fixed(u"<path>"));
        text = localHost.replaceAll(text, fixed(u"<host>"));
        // Without ids, identifiers stay for the later rules, and secret keeps them through
        // spared's whole-identifier test.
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
        // Only matches longer than five characters that hold "::" or a hex letter become
        // "<address>": "12:30:45" has neither, so clock times stay.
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
        // kept is the byte length that graphemePrefixBytes returns for a limit of 500. When it
        // covers the whole text, the line comes back as it is; otherwise the line is cut there and
        // an ellipsis is appended.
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
    // Decides whether a long key-like run stays. Runs lacking digits or letters stay, and so do
    // whole identifiers. Any other run must hold a slash, be made of lowercase pieces joined by
    // "-", "_" or "/", and have no piece of 15 or more characters. At least half its pieces must
    // also be words of three or more lowercase letters: with six pieces, three words keep it (6 >=
    // 6) and two replace it (4 < 6).
    bool spared(std::u16string_view s) const {
        if (s.find_first_of(u"0123456789") == std::u16string_view::npos) return true;
        if (s.find_first_of(u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
            std::u16string_view::npos)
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
    // An apostrophe followed by a word character stays inside the quote, so a contraction does not
    // end it; quotes glued to a word character on the outside are not taken.
    Regex singleQuoted{R"re((?<!\w)'(?:[^'\n]|'(?=\w))*'(?!\w))re"};
    Regex link{R"re(\b[A-Za-z][A-Za-z0-9+.\-]*://\S+)re"};
    Regex email{R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re"};
    Regex bearer{R"re(\b([Bb]earer)\s+\S+)re"};
    Regex openRouterKey{R"re(\bsk-[A-Za-z0-9_\-]{8,})re"};
    Regex windowsPath{R"re(\b[A-Za-z]:\\[^\s"]*)re"};
    // A path needs two or more slash segments and no word character or dot just before it, so a
    // lone "/x" is left.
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
    // Eight digits, in pairs that may be split by one blank or hyphen, not touching word
    // characters or the listed punctuation: this is what turns a bare eight-digit count into
    // "<phone>".
    Regex danishPhone{R"re((?<![\w.:/#+\-])\d{2}(?:[ \-]?\d{2}){3}(?![\w.:/\-]))re"};
};

}  // namespace kavri
