#pragma once
// How a told language is settled, shared with the phone app: a language text whose code is
// "auto" asks for identification, and the identified language must be one on offer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/KavriError.hpp"

namespace kavri {

// The told or identified language is none of the declared ones. All values are equal.
class LanguageNotTranscribed : public KavriError {
  public:
    LanguageNotTranscribed();
    bool operator==(const LanguageNotTranscribed&) const { return true; }
};

struct SpokenLanguageRule {
    // The language text that asks for identification.
    static constexpr std::string_view automatic = "auto";

    // The language code of a language text: the first non-empty piece between "-" signs,
    // fully lower-cased; empty when there is none ("-EN-us" gives "en").
    static std::string code(std::string_view language);

    // The language to transcribe in. A told language whose code is not "auto" comes back
    // unchanged (not checked against the declared ones). Otherwise identify is called (its
    // errors pass through) and the first declared language whose code equals the heard one's
    // is returned as declared. Throws LanguageNotTranscribed when identify hears nothing or
    // nothing declared.
    static std::string told(const std::string& language, const std::vector<std::string>& declared,
                            const std::function<std::optional<std::string>()>& identify);
};

}  // namespace kavri
