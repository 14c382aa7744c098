/*
 * Sends one POST with libcurl through a single easy handle that lives as long as the sender, so
 * requests made one after another can reuse its connection. post resets the handle, sets up
 * headers and callbacks bound to a Transfer on its stack, performs the request, and maps curl's
 * result to an Answer or a Failure. keepAnswer collects the body up to maximumAnswerBytes, and
 * watchAbort polls the caller's abort flag during the transfer; both reach the same Transfer
 * through curl's context pointers.
 */
#include "CloudHttpSender.hpp"

#include <curl/curl.h>

#include <utility>

#include "logging/KavriLog.hpp"
#include "logging/LoggedSizes.hpp"

namespace kavri {

namespace {

constexpr std::string_view senderArea = "cloud";

// Per-request state that both callbacks read and write through curl's context pointers; it lives
// on post's stack for the one curl_easy_perform.
struct Transfer {
    std::string answer;
    bool tooLarge = false;
    const std::atomic<bool>* aborted = nullptr;
};

std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    // The cap counts every byte kept so far. With 16,777,000 kept, a chunk of 300 makes
    // 16,777,300, which is over the 16,777,216 limit, so the answer is marked too large and the
    // chunk is not appended.
    if (transfer.answer.size() + bytes > CloudHttpSender::maximumAnswerBytes) {
        transfer.tooLarge = true;
        return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
    transfer.answer.append(data, bytes);
    return bytes;
}

// curl calls this repeatedly while the transfer runs, because NOPROGRESS is off. A nonzero return
// makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK.
int watchAbort(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->aborted->load() ? 1 : 0;
}

// Owns the header list for one request.
struct Headers {
    curl_slist* list = nullptr;
    ~Headers() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

struct CloudHttpSender::Handle {
    CURL* curl = curl_easy_init();
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

CloudHttpSender::CloudHttpSender(std::string base, bool plainHttp)
    : base_(std::move(base)), plainHttp_(plainHttp), handle_(std::make_unique<Handle>()) {}

CloudHttpSender::~CloudHttpSender() = default;

CloudHttpSender::Outcome CloudHttpSender::post(std::string_view path, const std::string& key,
                                               std::string_view body,
                                               const std::atomic<bool>& aborted,
                                               const std::string& tag) {
    CURL* curl = handle_->curl;
    if (curl == nullptr) {
        KavriLog::error(senderArea, tag + ": no HTTP client could be made");
        return Failure::failed;
    }
    // Options of an earlier request go; its open connection stays for this one.
    curl_easy_reset(curl);
    Transfer transfer;
    transfer.aborted = &aborted;
    Headers headers;
    headers.add("Authorization: Bearer " + key);
    headers.add("Content-Type: application/json");
    headers.add("Expect:");  // no wait for a "100 Continue" before a large body
    const std::string url = base_ + std::string(path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only the one scheme the base was built for is allowed. The redirect protocol list is empty
    // as well, so no Location header can lead anywhere.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plainHttp_ ? "http" : "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds);
    // Keeps curl from using signals for its timeouts, since it runs on the line's thread among
    // others.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchAbort);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    // The header list (and the key in it) goes with this call; curl keeps no pointer to it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    // The abort check comes first, so an abort set during the transfer wins over any other result.
    // tooLarge is checked before the code because keepAnswer's refusal surfaces as
    // CURLE_WRITE_ERROR, which would otherwise be logged as a plain HTTP failure.
    if (code == CURLE_ABORTED_BY_CALLBACK || aborted.load()) return Failure::aborted;
    if (transfer.tooLarge) {
        KavriLog::warning(senderArea,
                          tag + ": the answer is larger than " +
                              LoggedSizes::grouped(static_cast<std::int64_t>(maximumAnswerBytes)) +
                              " bytes");
        return Failure::tooLarge;
    }
    if (code != CURLE_OK) {
        KavriLog::warning(senderArea, tag + ": HTTP failed: " + curl_easy_strerror(code));
        return Failure::failed;
    }
    // Any status counts as an answer, 401 included; judging it is left to the caller.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return Answer{status, std::move(transfer.answer)};
}

}  // namespace kavri
