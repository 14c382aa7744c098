// Feeds arbitrary chat-completion answers through the notes answer reader, and arbitrary
// settings through the request body: no crash, and a body is always written or refused cleanly.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

#include "platform/json/JsonWriter.hpp"
#include "rules/openrouter/OpenRouterOutlineRules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Rules = kavri::OpenRouterOutlineRules;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)Rules::answer(text);

    const kavri::Json settings = kavri::Json::parse(text.begin(), text.end(), nullptr, false);
    if (!settings.is_discarded()) {
        const kavri::NotesQuestion question{"System.", {"one", "two"}, true, 64};
        try {
            (void)Rules::requestBody("anthropic/claude-haiku-5.5", question, settings);
        } catch (const kavri::JsonWriteError&) {
            // A value without JSON text (an infinite number) is refused, not written.
        }
    }
    return 0;
}
