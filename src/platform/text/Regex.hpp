#pragma once
// Regular expressions in ICU's syntax (look-behind, Unicode \w, \b, \s and \d), the one way the
// system matches patterns. A compiled expression is immutable and may be shared by any number of
// threads; every call works with a matcher of its own.
//
// Offsets are UTF-16 code units of the text searched. ICU's backtracking keeps one saved state
// per repetition of a group, so a pattern meant for long texts repeats single character classes
// (which cost no saved states) rather than groups; a search that runs out of its backtracking
// room throws RegexError::matchFailed instead of answering wrongly.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class RegexError : public KavriError {
  public:
    enum class Case { invalidPattern, matchFailed };
    explicit RegexError(Case kind);
    Case kind() const noexcept { return kind_; }

  private:
    Case kind_;
};

class Regex {
  public:
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    struct Match {
        Span whole;
        // Capture groups 1, 2, ... at index 0, 1, ...; none for a group that took no part.
        std::vector<std::optional<Span>> groups;

        bool took(std::size_t group) const {
            return group >= 1 && group <= groups.size() && groups[group - 1];
        }
    };
    // Appends to out what stands in place of match in text.
    using Replacer =
        std::function<void(std::u16string_view text, const Match& match, std::u16string& out)>;

    // Compiles pattern (UTF-8, no flags: case-sensitive, "." stops at line ends). Throws
    // RegexError::invalidPattern.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Whether the expression matches the whole text (not merely a part of it, and not a text
    // that only lacks a final line break).
    bool matchesWhole(std::u16string_view text) const;
    bool matchesWhole(std::string_view utf8) const;
    // Whether the expression matches somewhere in text.
    bool findsIn(std::u16string_view text) const;
    // Every match, left to right, without overlap.
    std::vector<Match> allMatches(std::u16string_view text) const;
    // text with every match (left to right, without overlap) replaced by what replace appends;
    // the text between matches is copied unchanged.
    std::u16string replaceAll(std::u16string_view text, const Replacer& replace) const;

  private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace kavri
