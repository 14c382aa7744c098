/*
 * Tests which endpoint a body is routed to, including the size cap, and which plain-HTTP addresses
 * count as loopback for a test service base.
 */
#include "CloudRequestBody.hpp"

#include <gtest/gtest.h>

#include <string>

#include "CloudServiceBase.hpp"

namespace kavri::cloudrequestbodytest {
namespace {

struct BodyCase {
    const char* name;
    std::string body;
    std::optional<std::string_view> path;
};

// A chat body padded with spaces to exactly size bytes.
std::string chatBodyOfSize(std::size_t size) {
    // The base body is 15 bytes and the spaces go after the opening brace. A size of 24,000,001
    // therefore inserts 23,999,986 spaces; the JSON stays valid and is refused only for its size.
    std::string body = R"({"messages":[]})";
    body.insert(1, size - body.size(), ' ');
    return body;
}

TEST(CloudRequestBodyTest, ChoosesTheEndpointByTheTopLevelKeyAndRefusesEverythingElse) {
    // Only keys of the outer object count. "nested only" has both keys one level down and is
    // refused, as are an array, cut-off JSON, trailing text and an empty body.
    const std::vector<BodyCase> cases = {
        {"audio", R"({"model":"m","input_audio":{"data":"AA=="}})",
         CloudRequestBody::transcriptionsPath},
        {"chat", R"({"model":"m","messages":[{"role":"user"}]})",
         CloudRequestBody::chatCompletionsPath},
        {"both: audio decides", R"({"messages":[],"input_audio":{}})",
         CloudRequestBody::transcriptionsPath},
        {"neither", R"({"model":"m"})", std::nullopt},
        {"nested only", R"({"x":{"input_audio":{},"messages":[]}})", std::nullopt},
        {"array", R"([{"messages":[]}])", std::nullopt},
        {"not JSON", R"({"messages":[])", std::nullopt},
        {"trailing text", R"({"messages":[]} x)", std::nullopt},
        {"empty", "", std::nullopt},
        // Refused before it is read: reading 24 MB takes seconds in the sanitizer build.
        {"one byte over", chatBodyOfSize(CloudRequestBody::maximumBytes + 1), std::nullopt},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(CloudRequestBody::endpointPath(entry.body), entry.path) << entry.name;
    }
    // Ties the cap to the limit taken from OpenRouterRequestLimits.
    EXPECT_EQ(CloudRequestBody::maximumBytes, 24'000'000u);
}

TEST(CloudRequestBodyTest, OnlyLoopbackPlainHttpStandsInForTheService) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"http://127.0.0.1:8080/api/v1", true},
        {"http://localhost:1", true},
        {"http://[::1]:443", true},
        {"https://127.0.0.1:8080", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1.example.com:80", false},
        {"http://example.com:80", false},
        {"http://127.0.0.1:80@example.com/", false},
        {"http://localhost:8080/a@b", true},
        {"", false},
    };
    for (const auto& [text, loopback] : cases) {
        EXPECT_EQ(CloudServiceBase::isLoopbackHttp(text), loopback) << text;
    }
}

}  // namespace
}  // namespace kavri::cloudrequestbodytest
