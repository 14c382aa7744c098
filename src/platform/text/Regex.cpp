/*
 * Wraps ICU's RegexPattern. The constructor compiles the UTF-8 pattern once and records its
 * capture-group count. Every query then builds its own RegexMatcher over a read-only UTF-16 alias
 * of the caller's text, so the compiled pattern is only read. allMatches and replaceAll share
 * forEachMatch, which refills one Match per hit and hands it on. matchesWhole and findsIn share
 * ask, which calls one matcher method. ICU failures become RegexError: matchFailed for searches
 * and texts over INT32_MAX units, invalidPattern for compilation.
 */
#include "platform/text/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <climits>

#include "platform/text/UnicodeCounts.hpp"

namespace kavri {

// The integer code is the case's enum value (0 for invalidPattern, 1 for matchFailed), and the
// description is its name.
RegexError::RegexError(Case kind)
    : KavriError("RegexError", "KavriPlatform.RegexError", static_cast<int>(kind),
                 kind == Case::invalidPattern ? "invalidPattern" : "matchFailed"),
      kind_(kind) {}

// groupCount is fixed at construction and sizes the groups of every Match that forEachMatch fills.
struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::size_t groupCount = 0;
};

namespace {

// A read-only ICU view of text; ICU offsets are 32-bit, so longer texts are refused.
icu::UnicodeString aliasOf(std::u16string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw RegexError(RegexError::Case::matchFailed);
    // The false says the buffer has no terminating NUL. Nothing is copied, so text must outlive
    // the alias and any matcher built on it.
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()),
                              static_cast<int32_t>(text.size()));
}

std::unique_ptr<icu::RegexMatcher> matcherOn(const icu::RegexPattern& pattern,
                                             const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher) throw RegexError(RegexError::Case::matchFailed);
    return matcher;
}

void check(UErrorCode status) {
    if (U_FAILURE(status)) throw RegexError(RegexError::Case::matchFailed);
}

// Walks the matches of pattern in text, handing each to visit; one Match is refilled each time.
template <typename Visit>
void forEachMatch(const icu::RegexPattern& pattern, std::size_t groupCount,
                  std::u16string_view text, Visit&& visit) {
    // The matcher is declared after the alias, so it is destroyed first; it reads the alias's
    // buffer.
    const icu::UnicodeString alias = aliasOf(text);
    const auto matcher = matcherOn(pattern, alias);
    Regex::Match match;
    // Sized once; each find overwrites every slot, so no group from an earlier match leaks into a
    // later one.
    match.groups.resize(groupCount);
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status)) {
        match.whole = {static_cast<std::size_t>(matcher->start(status)),
                       static_cast<std::size_t>(matcher->end(status))};
        for (std::size_t group = 1; group <= groupCount; ++group) {
            // ICU reports start -1 for a group that took no part. For a(b)? on "a", group 1
            // becomes none.
            const int32_t start = matcher->start(static_cast<int32_t>(group), status);
            const int32_t end = matcher->end(static_cast<int32_t>(group), status);
            match.groups[group - 1] =
                start < 0 ? std::nullopt
                          : std::optional<Regex::Span>(Regex::Span{static_cast<std::size_t>(start),
                                                                   static_cast<std::size_t>(end)});
        }
        // Checked once after all offsets are read, so visit never sees a match built from failed
        // calls.
        check(status);
        // The one Match is reused, so a visitor that keeps it must copy it, as allMatches does.
        visit(static_cast<const Regex::Match&>(match));
    }
    // find also answers false when it fails, e.g. out of backtracking room, so this tells the end
    // of the matches apart from an error.
    check(status);
}

}  // namespace

Regex::Regex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    compiled_->pattern.reset(icu::RegexPattern::compile(source, 0, where, status));
    if (U_FAILURE(status) || !compiled_->pattern)
        throw RegexError(RegexError::Case::invalidPattern);
    // A throwaway matcher on empty text supplies the group count, so searches never need to ask
    // again.
    const auto probe = matcherOn(*compiled_->pattern, icu::UnicodeString());
    compiled_->groupCount = static_cast<std::size_t>(probe->groupCount());
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {
// Runs one question (whole match, or a first match) of a fresh matcher on text.
bool ask(const icu::RegexPattern& pattern, std::u16string_view text,
         UBool (icu::RegexMatcher::*question)(UErrorCode&)) {
    const icu::UnicodeString alias = aliasOf(text);
    const auto matcher = matcherOn(pattern, alias);
    UErrorCode status = U_ZERO_ERROR;
    // Calls either matches (the whole text) or find (the first match anywhere) on the fresh
    // matcher.
    const bool answer = ((*matcher).*question)(status);
    check(status);
    return answer;
}
}  // namespace

bool Regex::matchesWhole(std::u16string_view text) const {
    return ask(*compiled_->pattern, text, &icu::RegexMatcher::matches);
}

bool Regex::matchesWhole(std::string_view utf8) const {
    // Converts to UTF-16 first; ill-formed bytes become U+FFFD, so offsets would refer to the
    // converted text.
    return matchesWhole(unicode::toUtf16(utf8));
}

bool Regex::findsIn(std::u16string_view text) const {
    return ask(*compiled_->pattern, text, &icu::RegexMatcher::find);
}

std::vector<Regex::Match> Regex::allMatches(std::u16string_view text) const {
    std::vector<Match> matches;
    forEachMatch(*compiled_->pattern, compiled_->groupCount, text,
                 [&](const Match& match) { matches.push_back(match); });
    return matches;
}

std::u16string Regex::replaceAll(std::u16string_view text, const Replacer& replace) const {
    std::u16string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    forEachMatch(*compiled_->pattern, compiled_->groupCount, text, [&](const Match& match) {
        // Copies the gap since the previous match. For "a1b22", the match [1,2) appends "a", then
        // the replacement, and copied becomes 2.
        out.append(text.substr(copied, match.whole.begin - copied));
        replace(text, match, out);
        copied = match.whole.end;
    });
    // The tail after the last match; the whole text when nothing matched.
    out.append(text.substr(copied));
    return out;
}

}  // namespace kavri
