#include "CloudRequestBody.hpp"

#include <nlohmann/json.hpp>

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
    const auto value = JsonReader::plain(body, maximumDepth);
    if (!value || !value->is_object()) return std::nullopt;
    if (value->contains("input_audio")) return transcriptionsPath;
    if (value->contains("messages")) return chatCompletionsPath;
    return std::nullopt;
}

}  // namespace kavri
