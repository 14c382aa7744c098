// Feeds arbitrary bytes to the replay ledger's file reader. It refuses only with
// invalidOwnerOnlyState; the digests it accepts are at most 10,000 distinct digest texts, and the
// JSON array written from them reads back to the same digests.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/pairing/PersistentPairingReplayLedger.hpp"
#include "platform/json/JsonWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kavri::PersistentPairingReplayLedger;
    std::set<std::string, std::less<>> digests;
    try {
        digests = PersistentPairingReplayLedger::digests(
            std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const kavri::CompanionBackendError& error) {
        if (error.kind() != kavri::CompanionBackendError::Case::invalidOwnerOnlyState) std::abort();
        return 0;
    }
    if (digests.size() > PersistentPairingReplayLedger::maximumEntries) std::abort();
    kavri::Json array = kavri::Json::array();
    for (const auto& digest : digests) {
        if (!kavri::CompanionValidation::isLowerHex(digest, 64)) std::abort();
        array.push_back(digest);
    }
    if (PersistentPairingReplayLedger::digests(kavri::JsonWriter::platformStyle(array)) != digests)
        std::abort();
    return 0;
}
