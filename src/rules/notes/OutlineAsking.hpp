#pragma once
// How the notes orchestration asks a notes model: the only seam between the shared notes rules
// and an engine.

#include <functional>
#include <string>

#include "platform/json/Json.hpp"
#include "rules/notes/NotesQuestion.hpp"

namespace kavri {

// A model's answer to one question.
struct NotesAnswer {
    std::string text;  // the answer as received
    bool cut = false;  // the model stopped at the question's maxTokens

    bool operator==(const NotesAnswer&) const = default;
};

class OutlineAsking {
  public:
    virtual ~OutlineAsking() = default;
    // Asks one question with the attempt's request parameters (a JSON object). May throw any
    // error; the orchestration passes it on unchanged. Called on the orchestration's thread.
    virtual NotesAnswer ask(const NotesQuestion& question, const Json& settings) = 0;
};

// An asker made of one function.
class AskingThrough final : public OutlineAsking {
  public:
    using Body = std::function<NotesAnswer(const NotesQuestion&, const Json&)>;
    explicit AskingThrough(Body body) : body_(std::move(body)) {}
    NotesAnswer ask(const NotesQuestion& question, const Json& settings) override {
        return body_(question, settings);
    }

  private:
    Body body_;
};

}  // namespace kavri
