#include "CloudRequestBody.hpp"

#include <algorithm>

#include "platform/json/JsonReader.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

namespace {

// Deep enough for any body the cloud stages build; deeper nesting is no request of ours.
constexpr std::size_t maximumDepth = 64;

}  // namespace

const std::size_t CloudRequestBody::maximumBytes =
    static_cast<std::size_t>(OpenRouterRequestLimits::maximumSpeakerBodyBytes);

std::optional<std::string_view> CloudRequestBody::endpointPath(std::string_view body) {
    if (body.size() > maximumBytes) return std::nullopt;
    // Only the top-level keys are kept: a tree of the body would copy its megabytes.
    const auto keys = JsonReader::topLevelKeys(body, maximumDepth);
    if (!keys) return std::nullopt;
    const auto holds = [&](std::string_view key) {
        return std::find(keys->begin(), keys->end(), key) != keys->end();
    };
    if (holds("input_audio")) return transcriptionsPath;
    if (holds("messages")) return chatCompletionsPath;
    return std::nullopt;
}

}  // namespace kavri
