#include "rules/language/SpokenLanguageRule.hpp"

#include "platform/text/UnicodeProperties.hpp"

namespace kavri {

// A fieldless error has no case position; like other such errors of the phone's rules it
// carries the code 1 and names itself as its description.
LanguageNotTranscribed::LanguageNotTranscribed()
    : KavriError("LanguageNotTranscribed", "KavriLanguageRules.LanguageNotTranscribed", 1,
                 "LanguageNotTranscribed") {}

std::string SpokenLanguageRule::code(std::string_view language) {
    std::size_t index = 0;
    while (index < language.size()) {
        const std::size_t dash = std::min(language.find('-', index), language.size());
        if (dash > index) return unicode::lowercased(language.substr(index, dash - index));
        index = dash + 1;
    }
    return {};
}

std::string SpokenLanguageRule::told(const std::string& language,
                                     const std::vector<std::string>& declared,
                                     const std::function<std::optional<std::string>()>& identify) {
    if (code(language) != automatic) return language;
    const auto heard = identify();
    if (!heard) throw LanguageNotTranscribed();
    const std::string heardCode = code(*heard);
    for (const auto& candidate : declared) {
        if (code(candidate) == heardCode) return candidate;
    }
    throw LanguageNotTranscribed();
}

}  // namespace kavri
