// Runs every channel check on arbitrary text. None may throw; an accepted state event may hold
// no key outside the fixed keys of its state, an accepted install event only its four keys,
// and an accepted Google answer must be the object the text holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "channels/desktop/DesktopChannelChecks.hpp"

using kavri::DesktopChannelChecks;
using kavri::Json;

namespace {

// Every key each state may carry besides "state", listed apart from the checks' own table.
const std::map<std::string, std::set<std::string>>& stateKeys() {
    static const std::map<std::string, std::set<std::string>> keys = {
        {"idle", {}},
        {"confirmed", {}},
        {"backend_available", {}},
        {"backend_restored", {}},
        {"unpaired", {}},
        {"phone_replaced", {}},
        {"pair_window", {"address"}},
        {"backend_unavailable", {"reason"}},
        {"pairing_code", {"code"}},
        {"phone_takeover", {"phone"}},
        {"phone_check_in", {"standing"}},
        {"phone_recordings", {"standing"}},
        {"phone_waiting", {"jobs"}},
        {"phone_waiting_job", {"action", "recording", "held"}},
        {"phone_job_ended", {"action", "recording", "outcome", "reason"}},
        {"phone_activity",
         {"link", "action", "contact", "recording", "done", "of", "after", "held"}},
    };
    return keys;
}

// Keys hold only fixed words, digests and numbers: no value is an object or array.
void checkStateEvent(std::string_view text) {
    const Json event = Json::parse(text);
    const auto row = stateKeys().find(event.at("state").get<std::string>());
    if (row == stateKeys().end()) std::abort();
    for (const auto& [key, value] : event.items()) {
        if (key == "state") continue;
        if (!row->second.contains(key) || value.is_structured()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DesktopChannelChecks::isBackendID(text);
    DesktopChannelChecks::isPairingAddress(text);
    if (DesktopChannelChecks::isContentFreeEvent(text)) checkStateEvent(text);
    if (DesktopChannelChecks::isModelInstallEvent(text) && Json::parse(text).size() != 4) {
        std::abort();
    }
    if (const auto answer = DesktopChannelChecks::googleAnswer(text)) {
        if (*answer != Json::parse(text) || !answer->at("signedIn").is_boolean()) std::abort();
    }
    return 0;
}
