/*
 * Lists the locales a request may name: automatic choice, da-DK and en-GB, built once on first
 * use.
 */
#include "backend/pairing/CompanionPrivateBetaWireProtocol.hpp"

#include "rules/language/SpokenLanguageRule.hpp"

namespace kavri {

const std::set<std::string, std::less<>>& CompanionPrivateBetaWireProtocol::requestedLocales() {
    static const std::set<std::string, std::less<>> locales = {
        std::string(SpokenLanguageRule::automatic), "da-DK", "en-GB"};
    return locales;
}

}  // namespace kavri
