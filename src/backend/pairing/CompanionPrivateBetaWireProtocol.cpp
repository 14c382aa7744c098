#include "backend/pairing/CompanionPrivateBetaWireProtocol.hpp"

namespace kavri {

const std::set<std::string, std::less<>>& CompanionPrivateBetaWireProtocol::requestedLocales() {
    static const std::set<std::string, std::less<>> locales = {"auto", "da-DK", "en-GB"};
    return locales;
}

}  // namespace kavri
