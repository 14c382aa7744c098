#pragma once
// English names of language codes, from ICU's locale data.

#include <optional>
#include <string>
#include <string_view>

namespace kavri {

struct LanguageNames {
    // The English display name of a language code such as "de", "pt-BR" or "en_GB" (only its
    // language subtag is named): "German", "Portuguese", "English". None when the code is empty,
    // not printable ASCII, or names no language that the locale data knows. Any thread.
    static std::optional<std::string> english(std::string_view code);
};

}  // namespace kavri
