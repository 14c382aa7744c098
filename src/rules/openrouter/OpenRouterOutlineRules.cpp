/*
 * Turns the notes process's questions into OpenRouter chat-completion requests and reads their
 * replies. generate wraps the slug and the sending in an Asking and hands it to
 * OutlineOrchestration, which calls Asking::ask for each question. ask builds the body with
 * requestBody and passes it to OpenRouterCall::send, with answer as the reader of each reply.
 * estimatedTokens is the orchestration's token measure, and models is a read-only table built on
 * first use.
 */
#include "rules/openrouter/OpenRouterOutlineRules.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "rules/openrouter/OpenRouterAnswers.hpp"

namespace kavri {

namespace {

namespace answers = openRouterAnswers;

// With caching asked for and at least two parts, the user content becomes an array of text
// elements in part order, and only the first carries an ephemeral cache_control. Otherwise it is
// question.user(), which the tests show joining parts with a blank line and giving the empty text
// for no parts. A single cached part therefore goes as plain text.
Json userContent(const NotesQuestion& question) {
    if (!question.cacheFirstPart || question.parts.size() < 2) return question.user();
    Json content = Json::array();
    for (const auto& part : question.parts) {
        Json element{{"type", "text"}, {"text", part}};
        // content is empty only on the first pass, so only element 0 is marked.
        if (content.empty()) element["cache_control"] = Json{{"type", "ephemeral"}};
        content.push_back(std::move(element));
    }
    return content;
}

// True only when chat_template_kwargs is an object whose enable_thinking is the boolean false;
// true, the string "false" or a missing member all give false.
bool asksWithoutThinking(const Json& settings) {
    const Json* kwargs = member(settings, "chat_template_kwargs");
    if (kwargs == nullptr || !kwargs->is_object()) return false;
    const Json* thinking = member(*kwargs, "enable_thinking");
    return thinking != nullptr && thinking->is_boolean() && !thinking->get<bool>();
}

// Keeps every entry of an object provider setting, drops a non-object one, and always sets zdr to
// true, overriding a given false.
Json providerOf(const Json& settings) {
    const Json* given = member(settings, "provider");
    Json provider = given != nullptr && given->is_object() ? *given : Json::object();
    provider["zdr"] = true;
    return provider;
}

}  // namespace

const std::map<std::string, std::string>& OpenRouterOutlineRules::models() {
    // Initialised once on first call by the function-local static; each key is "openrouter:"
    // followed by the slug it maps to.
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> entries;
        for (const char* slug :
             {"anthropic/claude-haiku-5.5", "qwen/qwen3-235b-a22b-2507", "openai/gpt-6-luna",
              "google/gemma-4-26b-a4b-it", "google/gemini-3.5-flash-lite",
              "mistralai/mistral-small-2603", "qwen/qwen3-next-80b-a3b-instruct",
              "mistralai/mistral-nemo", "google/gemma-4-31b-it", "x-ai/grok-4.7"}) {
            entries.emplace(std::string("openrouter:") + slug, slug);
        }
        return entries;
    }();
    return table;
}

NotesAnswer OpenRouterOutlineRules::Asking::ask(const NotesQuestion& question,
                                                const Json& settings) {
    const std::string body = requestBody(slug_, question, settings);
    // answer is the reader the send loop applies to each reply body; in the test, an unreadable
    // first reply is followed by a second request.
    return OpenRouterCall::send<NotesAnswer>(body, sending_, {}, {}, answer);
}

GeneratedOutline OpenRouterOutlineRules::generate(const std::vector<OutlineLine>& lines,
                                                  const OutlineRun& run,
                                                  const std::optional<std::string>& language,
                                                  const std::string& slug,
                                                  OpenRouterSending& through,
                                                  const OutlineOrchestration::Progress& progress) {
    Asking asking(slug, through);
    // An empty progress function is replaced by a no-op, so a callable is always passed on.
    const OutlineOrchestration::Progress report =
        progress ? progress : [](std::int64_t, std::int64_t) {};
    return OutlineOrchestration::generate(lines, run, language, asking, estimatedTokens,
                                          std::nullopt, report);
}

std::vector<std::int64_t> OpenRouterOutlineRules::estimatedTokens(
    const std::vector<std::string>& texts) {
    std::vector<std::int64_t> counts;
    counts.reserve(texts.size());
    for (const auto& text : texts) {
        // Adding 3 before the integer division rounds up: 0 characters give 0, 4 give 1, 5 give 2.
        counts.push_back(static_cast<std::int64_t>((unicode::graphemeCount(text) + 3) / 4));
    }
    return counts;
}

std::string OpenRouterOutlineRules::requestBody(const std::string& slug,
                                                const NotesQuestion& question,
                                                const Json& settings) {
    static const Json empty = Json::object();
    // Non-object settings, such as an array, read as the empty object, so only model, messages,
    // max_tokens and provider are written.
    const Json& given = settings.is_object() ? settings : empty;
    Json body = Json::object();
    body["model"] = slug;
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", question.system}},
                                    Json{{"role", "user"}, {"content", userContent(question)}}});
    // max_tokens comes from the question only; a max_tokens in settings is never copied because
    // parameters does not list it.
    body["max_tokens"] = question.maxTokens;
    for (const auto& [settingsName, requestName] : parameters) {
        if (const Json* value = member(given, settingsName)) {
            // Any JSON value, null included, is copied unchanged under its request name, so
            // repeat_penalty becomes repetition_penalty; unlisted settings such as seed are
            // dropped.
            body[std::string(requestName)] = *value;
        }
    }
    if (asksWithoutThinking(given)) body["reasoning"] = Json{{"exclude", true}};
    body["provider"] = providerOf(given);
    return JsonWriter::platformStyle(body);
}

std::optional<NotesAnswer> OpenRouterOutlineRules::answer(std::string_view body) {
    const auto root = answers::object(body);
    if (!root) return std::nullopt;
    const Json* choices = member(*root, "choices");
    // Empty choices, a non-array or a missing member read as none, and so does any non-object
    // choice in the loop below, even though only the first choice is used.
    if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
    for (const auto& choice : *choices) {
        if (!choice.is_object()) return std::nullopt;
    }
    const Json& first = choices->front();
    const Json* message = member(first, "message");
    if (message == nullptr || !message->is_object()) return std::nullopt;
    const Json* content = member(*message, "content");
    if (content == nullptr || !content->is_string()) return std::nullopt;
    const Json* finish = member(first, "finish_reason");
    // Cut only for the exact lowercase "length"; "LENGTH", null or no finish_reason count as not
    // cut. An empty content string is still an answer.
    const bool cut =
        finish != nullptr && finish->is_string() && finish->get<std::string>() == "length";
    return NotesAnswer{content->get<std::string>(), cut};
}

}  // namespace kavri
