#pragma once
// Notes through an OpenRouter chat model: the models offered, the token estimate and the asker
// that turns each question of the notes process into a chat-completion request through the send
// loop. The notes process itself is OutlineOrchestration's. Shared with the phone app.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/notes/GeneratedOutline.hpp"
#include "rules/notes/OutlineAsking.hpp"
#include "rules/notes/OutlineLine.hpp"
#include "rules/notes/OutlineOrchestration.hpp"
#include "rules/notes/OutlineRun.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

struct OpenRouterOutlineRules {
    // Backend identifier ("openrouter:" and the slug) to model name, ten entries.
    static const std::map<std::string, std::string>& models();
    static constexpr std::string_view standard = "openrouter:anthropic/claude-haiku-5.5";
    static constexpr std::string_view engineRevision = "openrouter-chat-completions-v2";
    // Sampling settings copied into a request: (name in the settings, name in the request).
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> parameters = {{
        {"temperature", "temperature"},
        {"top_p", "top_p"},
        {"top_k", "top_k"},
        {"min_p", "min_p"},
        {"presence_penalty", "presence_penalty"},
        {"repeat_penalty", "repetition_penalty"},
        {"stop", "stop"},
    }};

    // Asks each question as one chat request through the send loop.
    class Asking final : public OutlineAsking {
      public:
        Asking(std::string slug, OpenRouterSending& sending)
            : slug_(std::move(slug)), sending_(sending) {}
        // Throws the send loop's errors (OpenRouterTranscriptionError) and JsonWriteError.
        NotesAnswer ask(const NotesQuestion& question, const Json& settings) override;

      private:
        std::string slug_;
        OpenRouterSending& sending_;
    };

    // Writes notes through the orchestration with an Asking of the slug, the estimate below as
    // the token measure and no token limit; progress may be empty. Answers and throws what the
    // orchestration does. Blocks the calling thread.
    static GeneratedOutline generate(const std::vector<OutlineLine>& lines, const OutlineRun& run,
                                     const std::optional<std::string>& language,
                                     const std::string& slug, OpenRouterSending& through,
                                     const OutlineOrchestration::Progress& progress);

    // Per text, its user-perceived characters divided by 4, rounded up.
    static std::vector<std::int64_t> estimatedTokens(const std::vector<std::string>& texts);

    // The chat request body. settings is the attempt's request settings (an object; any other
    // value counts as empty). Throws JsonWriteError.
    static std::string requestBody(const std::string& slug, const NotesQuestion& question,
                                   const Json& settings);

    // The first choice's content and whether it was cut at the token limit, or none.
    static std::optional<NotesAnswer> answer(std::string_view body);
};

}  // namespace kavri
