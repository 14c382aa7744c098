#pragma once
// The rules of getting an OpenRouter key by signing in in the browser: the proof-key flow of
// RFC 7636 (S256) with a one-shot return to a listener on the loopback address. The verifier and
// its challenge, the sign-in address, reading the browser's return request, the page sent back,
// the exchange body and the readings of the exchange and key answers. The program that runs the
// flow (browser, listener, key store) is not part of these rules. Nothing here logs or retries.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/KavriError.hpp"

namespace kavri {

struct OpenRouterSignIn {
    static constexpr std::string_view signInPage = "https://openrouter.ai/auth";
    static constexpr std::string_view creditsPage = "https://openrouter.ai/settings/credits";
    static constexpr std::string_view signUpPage = "https://openrouter.ai/sign-up";
    static constexpr std::string_view callbackPath = "/openrouter";
    static constexpr std::string_view keyLabel = "Kavri";

    class Failure : public KavriError {
      public:
        enum class Case {
            refused,  // the exchange or key answer had another status than 200
            stateMismatch,
            noCode,
            malformedAnswer,
            noWindow,  // the cases below are the running program's
            noListener,
            noBrowser,
            timedOut,
            unreachable,
            notStored,
            busy,
        };
        explicit Failure(Case kind);
        static Failure refusedWith(std::int64_t status);

        Case kind() const noexcept { return kind_; }
        std::int64_t status() const noexcept { return status_; }  // 0 but for refused
        // "REFUSED_403", "STATE_MISMATCH", "NO_CODE", ...
        std::string reason() const;

        bool operator==(const Failure& other) const {
            return kind_ == other.kind_ && status_ == other.status_;
        }

      private:
        Failure(Case kind, std::int64_t status);
        Case kind_;
        std::int64_t status_;
    };

    // Given a count, answers that many random bytes.
    using RandomBytes = std::function<std::vector<std::uint8_t>(std::size_t count)>;

    // 32 random bytes in unpadded base64url: 43 characters. Throws KavriRulesError::invalidValue
    // when the source answers another count.
    static std::string newVerifier(const RandomBytes& randomBytes);
    // The S256 challenge: unpadded base64url of the SHA-256 of the verifier's bytes.
    static std::string challenge(const std::string& verifier);
    // The sign-in page with its query (callback_url, code_challenge, code_challenge_method,
    // state, key_label), each value percent-encoded with only RFC 3986's unreserved characters
    // bare. Throws KavriRulesError::invalidValue for a port outside 1 to 65535.
    static std::string signInURL(std::int64_t port, const std::string& challenge,
                                 const std::string& state);
    // The target of a plain "GET <target> <version>" request line, or none.
    static std::optional<std::string> requestTarget(std::string_view requestLine);
    // The code of a return target on the path "/openrouter": its first "code" parameter, which
    // must be non-empty (else noCode), after its first "state" parameter was checked equal to
    // state (else stateMismatch). An unparsable target throws noCode. Throws Failure.
    static std::string code(std::string_view fromRedirect, const std::string& state);
    // The whole HTTP response (head and body) of the page that shows the message.
    static std::string returnPage(std::string_view text);
    // The JSON body exchanging the code for a key. Throws JsonWriteError for texts that are not
    // UTF-8.
    static std::string exchangeBody(const std::string& code, const std::string& verifier);
    // The key of an exchange answer. Throws Failure: refused for a status other than 200,
    // malformedAnswer for a 200 without a key of the key's shape.
    static std::string key(std::int64_t status, std::string_view body);
    // Whether the key's account is paid (not on the free tier). Throws Failure as key does.
    static bool funded(std::int64_t status, std::string_view body);
};

}  // namespace kavri
