#pragma once
// Posts one request body to the OpenRouter service over HTTPS with libcurl:
//   POST <base><path>, "Authorization: Bearer <key>", "Content-Type: application/json"
//   the peer's certificate and name verified, no redirect followed (the key must not travel
//   elsewhere), at most connectSeconds to connect, an answer of at most maximumAnswerBytes.
// The status and body come back as they came; everything else is a failure. The key reaches
// only the request's header: never a log line (curl's own output stays off).
//
// curl_global_init must have run (program start-up, before any thread). One sender serves one
// thread at a time (the turn line's): it keeps its connection to the service between requests.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace kavri {

class CloudHttpSender {
  public:
    static constexpr std::string_view serviceBase = "https://openrouter.ai/api/v1";
    static constexpr long connectSeconds = 10;
    static constexpr std::size_t maximumAnswerBytes = 16 * 1024 * 1024;

    struct Answer {
        long status = 0;
        std::string body;
    };
    enum class Failure { failed, aborted, tooLarge };
    using Outcome = std::variant<Answer, Failure>;

    // base is serviceBase, or (test builds only) a loopback "http://" address; plainHttp allows
    // that scheme and no other.
    explicit CloudHttpSender(std::string base = std::string(serviceBase), bool plainHttp = false);
    ~CloudHttpSender();
    CloudHttpSender(const CloudHttpSender&) = delete;
    CloudHttpSender& operator=(const CloudHttpSender&) = delete;

    // Posts body to base + path with key, sent from where its bytes lie (kept until post
    // returns); returns soon after aborted turns true (aborted). Failures are logged (area
    // "cloud") under tag, without the key. Never throws but for lack of memory.
    Outcome post(std::string_view path, const std::string& key, std::string_view body,
                 const std::atomic<bool>& aborted, const std::string& tag);

  private:
    struct Handle;

    const std::string base_;
    const bool plainHttp_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace kavri
