#pragma once
// The one way every cloud request reaches the OpenRouter service: the sending interface, the
// retry loop with its status rules, pauses and cancellation, the errors whose raw values are the
// phone's failure codes, the reasons the phone app shows, and the shape tests of a key and a
// model name. Shared with the phone app: no files, no threads, no network of its own.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/KavriError.hpp"
#include "platform/errors/StageFailureCoded.hpp"

namespace kavri {

// One reply of the service, whatever its status.
struct OpenRouterTranscriptionResponse {
    std::int64_t status = 0;  // the HTTP status
    std::string body;         // the reply's bytes

    bool operator==(const OpenRouterTranscriptionResponse&) const = default;
};

// The failures of a cloud step; the raw values are the failure codes the phone knows.
class OpenRouterTranscriptionError : public KavriError, public StageFailureCoded {
  public:
    enum class Case {
        keyMissing,        // the sending interface holds no key
        keyRejected,       // HTTP 401
        requestFailed,     // three attempts without a usable answer, or a refused request
        cancelled,         // the job was cancelled
        recordingTooLong,  // longer than the cloud speaker stage admits
        requestRefused,    // the carrying program refused the body; never leaves the loop
        noCredit,          // HTTP 402
        noEndpoint,        // HTTP 400 or 404: no provider that keeps no data serves the model
    };
    static constexpr std::array<Case, 8> allCases = {
        Case::keyMissing,       Case::keyRejected,    Case::requestFailed, Case::cancelled,
        Case::recordingTooLong, Case::requestRefused, Case::noCredit,      Case::noEndpoint};

    explicit OpenRouterTranscriptionError(Case kind);

    Case kind() const noexcept { return kind_; }
    // "openrouter_key_missing", "openrouter_key_rejected", ...
    static std::string_view rawValue(Case kind) noexcept;
    std::string_view rawValue() const noexcept { return rawValue(kind_); }
    // The case whose raw value equals text exactly; none for any other text.
    static std::optional<Case> fromRawValue(std::string_view text) noexcept;
    std::string_view stageFailureCode() const noexcept override { return rawValue(); }

    bool operator==(const OpenRouterTranscriptionError& other) const {
        return kind_ == other.kind_;
    }

  private:
    Case kind_;
};

// The model does not offer the reply format the request asked for. All values are equal.
class OpenRouterReplyFormatRefused : public KavriError {
  public:
    OpenRouterReplyFormatRefused();
    // True for status 400 whose body (invalid UTF-8 replaced) contains "response_format".
    static bool isSaid(const OpenRouterTranscriptionResponse& reply);
    bool operator==(const OpenRouterReplyFormatRefused&) const { return true; }
};

// The reasons the phone app shows for a failed cloud notes run and a failed cloud speaker run.
struct OpenRouterCallReasons {
    enum class Outline { key, noCredit, noEndpoint, failed };
    enum class Speaker { keyMissing, keyRejected, noCredit, noEndpoint, processingFailed };

    // "openrouterKey", "openrouterNoCredit", "openrouterNoEndpoint", "failed".
    static std::string_view rawValue(Outline reason) noexcept;
    // "openRouterKeyMissing", "openRouterKeyRejected", "openRouterNoCredit",
    // "openRouterNoEndpoint", "processingFailed".
    static std::string_view rawValue(Speaker reason) noexcept;
    static std::optional<Outline> outlineFromRawValue(std::string_view text) noexcept;
    static std::optional<Speaker> speakerFromRawValue(std::string_view text) noexcept;

    // The reason for any error; one that is no OpenRouterTranscriptionError gives failed and
    // processingFailed.
    static Outline outline(const std::exception& error) noexcept;
    static Speaker speaker(const std::exception& error) noexcept;
};

// Shape tests on a text's UTF-8 bytes; whether the service accepts the value is learnt from it.
struct OpenRouterKeyShape {
    // 20 to 256 bytes, each from 0x21 to 0x7E.
    static bool isKey(std::string_view text) noexcept;
    // 1 to 256 bytes, each from 0x21 to 0x7E.
    static bool isModel(std::string_view text) noexcept;
};

struct OpenRouterRequestLimits {
    // The largest body of a cloud speaker request, published for the carrying program.
    static constexpr std::int64_t maximumSpeakerBodyBytes = 24'000'000;
};

// How one request reaches the service; implemented by the engines over their transport.
class OpenRouterSending {
  public:
    virtual ~OpenRouterSending() = default;
    // True once the sending job is cancelled.
    virtual bool isCancelled() const = 0;
    // Returns at once when the job is not paused, otherwise when the pause ends or the job is
    // cancelled.
    virtual void waitWhilePaused() = 0;
    // Sends one body and answers the reply, whatever its status. Throws when no reply arrives:
    // keyMissing without a stored key, cancelled when the job was cancelled while waiting,
    // requestRefused when the carrying program refuses the body; any other error is a failed
    // attempt.
    virtual OpenRouterTranscriptionResponse send(const std::string& requestBody) = 0;
};

struct OpenRouterCall {
    static constexpr int attempts = 3;
    static constexpr double firstPause = 1.0;  // seconds before attempt 2; doubles after

    // Blocks for a number of seconds.
    using Pause = std::function<void(double seconds)>;
    // Whether a reply says that the model refuses the reply format asked for.
    using FormatTest = std::function<bool(const OpenRouterTranscriptionResponse&)>;
    // Reads a 200 reply's body; true when it was readable (the caller keeps the result).
    using Accept = std::function<bool(std::string_view body)>;

    // Sends the body with up to three attempts, the status rules and the pauses of the loop;
    // returns once accept took a body. An empty pause waits with wait(seconds, through); an
    // empty refusesFormat refuses nothing. Throws OpenRouterTranscriptionError (keyMissing,
    // cancelled, keyRejected, noCredit, noEndpoint, requestFailed) or
    // OpenRouterReplyFormatRefused. Blocks the calling thread; logs in the area "cloud".
    static void sendAccepting(const std::string& body, OpenRouterSending& through,
                              const Pause& pause, const FormatTest& refusesFormat,
                              const Accept& accept);

    // sendAccepting with a reader that turns a body into a result or none.
    template <typename Result>
    static Result send(const std::string& body, OpenRouterSending& through, const Pause& pause,
                       const FormatTest& refusesFormat,
                       const std::function<std::optional<Result>(std::string_view)>& read) {
        std::optional<Result> result;
        sendAccepting(body, through, pause, refusesFormat, [&](std::string_view answer) {
            result = read(answer);
            return result.has_value();
        });
        return std::move(*result);
    }

    // Blocks until the seconds have passed or through reports cancellation, testing it first
    // and then at least every 0.2 s.
    static void wait(double seconds, OpenRouterSending& through);
};

}  // namespace kavri
