#include "logging/KavriLogRedaction.hpp"

#include <algorithm>
#include <vector>

#include "platform/text/Regex.hpp"
#include "platform/text/UnicodeCounts.hpp"

namespace kavri {

namespace {

// The expressions, compiled once and then only read. Several differ in letter from their plain
// forms (noted beside them) so that a long line costs time in proportion to its length and no
// backtracking room per character: a search that cannot succeed at some start would otherwise
// be retried from every later position of the same run, and a repeated group or a counted
// repeat "{n,}" keeps one saved state per step. Each rewrite finds exactly the matches of the
// plain form; where it also matches a run that the plain form would search in vain, it marks
// the real match with a capture group and the run is copied unchanged.
struct Expressions {
    Regex doubleQuoted{R"re("[^"\n]*")re"};
    // Plain form: “[^”\n]*”. An unclosed quote consumes its line.
    Regex curlyQuoted{R"re(\x{201C}[^\x{201D}\n]*(\x{201D})?)re"};
    // Plain form: (?<!\w)'(?:[^'\n]|'(?=\w))*'(?!\w). The run ends at the first apostrophe that
    // no word character follows; without one on the line, the quote consumes its line.
    Regex singleQuoted{R"re((?<!\w)'(?:[^\n]*?(')(?!\w)|[^\n]*))re"};
    // Plain form: \b[A-Za-z][A-Za-z0-9+.\-]*://\S+. A scheme-like run without "://" is skipped.
    Regex link{R"re(\b[A-Za-z][A-Za-z0-9+.\-]*(://\S+)?)re"};
    // Plain form: [A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}. A run without "@" is skipped.
    Regex email{R"re([A-Za-z0-9._%+\-]+(@[A-Za-z0-9.\-]+\.[A-Za-z]{2}[A-Za-z]*)?)re"};
    Regex bearer{R"re(\b([Bb]earer)\s+\S+)re"};
    // The service's keys begin "sk-". Plain form of the repeat: {8,}.
    Regex openRouterKey{R"re(\bsk-[A-Za-z0-9_\-]{8}[A-Za-z0-9_\-]*)re"};
    Regex windowsPath{R"re(\b[A-Za-z]:\\[^\s"]*)re"};
    // Plain form: (?<![\w.])~?(?:/[^\s/:;,()"']+){2,}/?. After two components the path runs
    // to the first character that neither continues a component nor starts one ("/" and a
    // component character).
    Regex unixPath{
        R"re((?<![\w.])~?/[^\s/:;,()"']+/[^\s/:;,()"']+[^\s:;,()"']*?(?![^\s/:;,()"']|/[^\s/:;,()"'])/?)re"};
    // Plain form: \b[A-Za-z0-9\-]+\.local\b. A run without ".local" is skipped.
    Regex localHost{R"re(\b[A-Za-z0-9\-]+(\.local\b)?)re"};
    Regex identifier{
        R"re(\b(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-f]{32})\b)re"};
    Regex wholeIdentifier{
        R"re(^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-f]{32})$)re"};
    // Plain form of the repeat: {32,}.
    Regex secret{R"re([A-Za-z0-9+/=_\-]{32}[A-Za-z0-9+/=_\-]*)re"};
    // Plain form: ^[a-z0-9]+(?:[-_/][a-z0-9]+)+$, matched whole: runs of [a-z0-9] joined by
    // single separators.
    Regex nameShape{R"re((?![\s\S]*[-_/][-_/])[a-z0-9]+[-_/][a-z0-9\-_/]*[a-z0-9])re"};
    Regex nameWord{R"re(^[a-z]{3,}$)re"};
    Regex ipv4{R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"};
    Regex ipv6{R"re((?<![\w:])(?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?![\w:]))re"};
    // Plain form of the repeat: {6,}.
    Regex phone{R"re(\+\d[\d \-]{6}[\d \-]*\d)re"};
    Regex danishPhone{R"re((?<![\w.:/#+\-])\d{2}(?:[ \-]?\d{2}){3}(?![\w.:/\-]))re"};
};

const Expressions& expressions() {
    static const Expressions compiled;
    return compiled;
}

std::u16string_view spanOf(std::u16string_view text, Regex::Span span) {
    return text.substr(span.begin, span.end - span.begin);
}

Regex::Replacer fixed(std::u16string_view replacement) {
    return [replacement](std::u16string_view, const Regex::Match&, std::u16string& out) {
        out.append(replacement);
    };
}

// Replaces only the matches whose first group took part; other matches stay as they are.
Regex::Replacer whenMarked(std::u16string_view replacement) {
    return [replacement](std::u16string_view text, const Regex::Match& match, std::u16string& out) {
        out.append(match.took(1) ? replacement : spanOf(text, match.whole));
    };
}

bool isAsciiDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool isAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isSeparator(char16_t c) {
    return c == u'-' || c == u'_' || c == u'/';
}

// Model names of the form owner/model-words pass; random tokens do not.
bool isName(std::u16string_view text) {
    if (text.find(u'/') == std::u16string_view::npos) return false;
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || isSeparator(text[at])) {
            if (at > start) parts.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    // Parts are checked for length before the word test so that no part reaches the engine
    // long; the order of these conditions does not change the answer.
    if (!std::all_of(parts.begin(), parts.end(), [](auto part) { return part.size() < 15; }))
        return false;
    const auto words = std::count_if(parts.begin(), parts.end(), [](auto part) {
        return expressions().nameWord.matchesWhole(part);
    });
    if (2 * static_cast<std::size_t>(words) < parts.size()) return false;
    return expressions().nameShape.matchesWhole(text);
}

bool isSpared(std::u16string_view candidate) {
    if (std::none_of(candidate.begin(), candidate.end(), isAsciiDigit)) return true;
    if (std::none_of(candidate.begin(), candidate.end(), isAsciiLetter)) return true;
    if (expressions().wholeIdentifier.matchesWhole(candidate)) return true;
    return isName(candidate);
}

void replaceSecret(std::u16string_view text, const Regex::Match& match, std::u16string& out) {
    const auto candidate = spanOf(text, match.whole);
    out.append(isSpared(candidate) ? candidate : std::u16string_view(u"<key>"));
}

void replaceBearer(std::u16string_view text, const Regex::Match& match, std::u16string& out) {
    out.append(spanOf(text, *match.groups[0]));
    out.append(u" <key>");
}

void replaceIpv6(std::u16string_view text, const Regex::Match& match, std::u16string& out) {
    const auto candidate = spanOf(text, match.whole);
    const bool hexLetter = std::any_of(candidate.begin(), candidate.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    const bool address =
        candidate.size() > 5 && (candidate.find(u"::") != std::u16string_view::npos || hexLetter);
    out.append(address ? std::u16string_view(u"<address>") : candidate);
}

bool isSecretCharacter(char16_t c) {
    return isAsciiDigit(c) || isAsciiLetter(c) || c == u'+' || c == u'/' || c == u'=' ||
           c == u'_' || c == u'-';
}

bool isIdentifierCharacter(char16_t c) {
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u'-';
}

// Whether text holds a run of at least 32 characters that pass test.
bool hasLongRun(std::u16string_view text, bool (*test)(char16_t)) {
    std::size_t run = 0;
    for (const char16_t c : text) {
        run = test(c) ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

// One step of the cleaning: every match of expression is replaced. A step is skipped when the
// line lacks what each of its matches needs: the text needs, or a run of 32 characters that
// pass runOf; that changes nothing but the time it takes.
struct Step {
    const Regex& expression;
    std::u16string_view needs;
    bool (*runOf)(char16_t);
    Regex::Replacer replace;
};

std::u16string redacted(std::u16string text, KavriLogIdNumbers* ids) {
    const Expressions& e = expressions();
    const auto number = [ids](std::u16string_view all, const Regex::Match& match,
                              std::u16string& out) {
        out.append(unicode::toUtf16(ids->number(unicode::toUtf8(spanOf(all, match.whole)))));
    };
    const Step steps[] = {
        {e.doubleQuoted, u"\"", nullptr, fixed(u"\"<text>\"")},
        {e.curlyQuoted, u"\u201D", nullptr, whenMarked(u"\u201C<text>\u201D")},
        {e.singleQuoted, u"'", nullptr, whenMarked(u"'<text>'")},
        {e.link, u"://", nullptr, whenMarked(u"<link>")},
        {e.email, u"@", nullptr, whenMarked(u"<email>")},
        {e.bearer, u"earer", nullptr, replaceBearer},
        {e.openRouterKey, u"sk-", nullptr, fixed(u"<key>")},
        {e.windowsPath, u":\\", nullptr, fixed(u"<path>")},
        {e.unixPath, u"/", nullptr, fixed(u"<path>")},
        {e.localHost, u".local", nullptr, whenMarked(u"<host>")},
        {e.identifier, u"", isIdentifierCharacter, number},
        {e.secret, u"", isSecretCharacter, replaceSecret},
        {e.ipv4, u".", nullptr, fixed(u"<address>")},
        {e.ipv6, u":", nullptr, replaceIpv6},
        {e.phone, u"+", nullptr, fixed(u"<phone>")},
        {e.danishPhone, u"", nullptr, fixed(u"<phone>")},
    };
    for (const Step& step : steps) {
        if (&step.expression == &e.identifier && !ids) continue;
        if (text.find(step.needs) == std::u16string::npos) continue;
        if (step.runOf && !hasLongRun(text, step.runOf)) continue;
        text = step.expression.replaceAll(text, step.replace);
    }
    return text;
}

std::string cut(std::string text, std::size_t utf16Length) {
    // A character takes at least one UTF-16 unit, so a short text needs no counting.
    if (utf16Length <= KavriLogRedaction::maxLength) return text;
    const std::size_t kept = unicode::graphemePrefixBytes(text, KavriLogRedaction::maxLength);
    if (kept == text.size()) return text;
    text.resize(kept);
    return text + "\u2026";
}

}  // namespace

std::string KavriLogRedaction::clean(std::string_view text, KavriLogIdNumbers* ids) {
    try {
        const std::u16string cleaned = redacted(unicode::toUtf16(text), ids);
        return cut(unicode::toUtf8(cleaned), cleaned.size());
    } catch (const RegexError&) {
        // Nothing of a text that could not be searched through may reach a log.
        return "<text>";
    }
}

}  // namespace kavri
