#pragma once
// Test-only: a sending interface that answers from a script and records the bodies it was given.

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri::testing {

class ScriptedSending : public OpenRouterSending {
  public:
    // One step of the script: a reply, or an error to throw.
    using Step = std::variant<OpenRouterTranscriptionResponse, std::exception_ptr>;

    explicit ScriptedSending(std::vector<Step> script = {}) : script_(std::move(script)) {}

    static Step reply(std::int64_t status, std::string body = "") {
        return OpenRouterTranscriptionResponse{status, std::move(body)};
    }
    template <typename Error>
    static Step throwing(Error error) {
        return std::make_exception_ptr(std::move(error));
    }

    bool isCancelled() const override { return cancelled; }
    void waitWhilePaused() override { ++pauseChecks; }
    // Past the end of the script every send fails as a transport error would.
    OpenRouterTranscriptionResponse send(const std::string& requestBody) override {
        bodies.push_back(requestBody);
        if (onSend) onSend(bodies.size());
        if (next_ >= script_.size()) throw std::runtime_error("no reply scripted");
        const Step& step = script_[next_++];
        if (const auto* error = std::get_if<std::exception_ptr>(&step)) {
            std::rethrow_exception(*error);
        }
        return std::get<OpenRouterTranscriptionResponse>(step);
    }
    void add(Step step) { script_.push_back(std::move(step)); }

    std::atomic<bool> cancelled{false};
    int pauseChecks = 0;
    std::vector<std::string> bodies;
    std::function<void(std::size_t sent)> onSend;  // after each body is recorded

  private:
    std::vector<Step> script_;
    std::size_t next_ = 0;
};

}  // namespace kavri::testing
