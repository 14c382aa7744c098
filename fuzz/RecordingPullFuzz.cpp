// Feeds arbitrary bytes to the recording pull reader. Only the refusals of the pull and of the
// records it carries may leave it; an accepted pull is rebuilt equal by the validating
// constructor, and each of its parts (changes with their edits, OpenRouter settings, person
// settings, output formats) writes and reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "FuzzOperationRequest.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/recordings/PrivateBetaRecordingPull.hpp"
#include "rules/KavriRulesError.hpp"

namespace {

using namespace kavri;

const PrivateBetaOperationRequest& pullRequest() {
    static const PrivateBetaOperationRequest request = fuzzing::operationRequest("pull_changes");
    return request;
}

void checkParts(const PrivateBetaRecordingPull& pull) {
    for (const auto& change : pull.proposals()) {
        if (!(PrivateBetaRecordingChange::read(change.json()) == change)) std::abort();
    }
    if (pull.openRouter() &&
        !(PrivateBetaOpenRouterSettings::read(pull.openRouter()->json()) == *pull.openRouter()))
        std::abort();
    const Json settings = pull.personSettings().json();
    if (!(PrivateBetaPersonSettings::read(&settings) == pull.personSettings())) std::abort();
    if (pull.outputFormats() &&
        !(OutputFormatsRecord(pull.outputFormats()->json()) == *pull.outputFormats()))
        std::abort();
    const PrivateBetaRecordingPull rebuilt(
        pull.deviceName(), pull.outboxID(), pull.appliedThrough(), pull.reviews(),
        pull.proposalListID(), pull.proposals(), pull.openRouter(), pull.personSettings(),
        pull.outputFormats(), pull.holdMilliseconds());
    if (!(rebuilt == pull)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<PrivateBetaRecordingPull> pull;
    try {
        pull.emplace(std::span<const std::uint8_t>(data, size), pullRequest());
    } catch (const PrivateBetaOperationError&) {
        return 0;
    } catch (const PrivateBetaOperationWireError&) {
        return 0;
    } catch (const KavriRulesError&) {
        return 0;
    } catch (const PrivateBetaPersonSettingsError&) {
        return 0;
    }
    if (size > PrivateBetaRecordingPull::maximumBytes) std::abort();
    checkParts(*pull);
    return 0;
}
