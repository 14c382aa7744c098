#include "programs/kavri-transport/ModelHubFetcher.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <utility>

#include "logging/KavriLog.hpp"
#include "platform/text/LoopbackHttp.hpp"

namespace kavri {

namespace {

constexpr std::string_view fetcherArea = "models";

struct HubTransfer {
    CURL* curl = nullptr;
    const ModelFileFetching::Sink* sink = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    // Bytes still to drop from an answer that ignored the range.
    std::int64_t skip = 0;
    std::int64_t offset = 0;
    bool statusChecked = false;
    bool sinkStopped = false;
    bool wrongStatus = false;
};

// The first bytes of an answer tell its status: 206 for the asked range, 200 for the whole file.
bool takeStatus(HubTransfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.statusChecked = true;
    if (status == 200) {
        transfer.skip = transfer.offset;
        return true;
    }
    transfer.wrongStatus = status != 206;
    return !transfer.wrongStatus;
}

std::size_t passOn(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<HubTransfer*>(context);
    const std::size_t bytes = size * count;
    if (!transfer.statusChecked && !takeStatus(transfer)) return 0;
    std::string_view piece(data, bytes);
    const auto dropped = std::min<std::int64_t>(transfer.skip, std::ssize(piece));
    transfer.skip -= dropped;
    piece.remove_prefix(static_cast<std::size_t>(dropped));
    if (!piece.empty() && !(*transfer.sink)(piece)) {
        transfer.sinkStopped = true;
        return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
    return bytes;
}

int watchCancel(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HubTransfer*>(context)->cancelled->load() ? 1 : 0;
}

// The outcome of a transfer that ended with code.
ModelFileFetching::Outcome outcomeOf(CURLcode code, const HubTransfer& transfer, long status) {
    using Outcome = ModelFileFetching::Outcome;
    if (code == CURLE_ABORTED_BY_CALLBACK || transfer.cancelled->load()) return Outcome::cancelled;
    if (transfer.sinkStopped) return Outcome::stopped;
    switch (code) {
        case CURLE_OK:
            return Outcome::complete;
        case CURLE_HTTP_RETURNED_ERROR:
            // The hub's own trouble may pass; a missing or forbidden file stays so.
            return status >= 500 ? Outcome::interrupted : Outcome::refused;
        case CURLE_WRITE_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_URL_MALFORMAT:
            return Outcome::refused;
        default:
            return Outcome::interrupted;
    }
}

}  // namespace

struct ModelHubFetcher::Handle {
    CURL* curl = curl_easy_init();
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

ModelHubFetcher::Base ModelHubFetcher::current() {
#if KAVRI_TEST_SEAMS
    // A test build never reaches the hub itself.
    const char* base = std::getenv("KAVRI_TEST_MODEL_HUB");
    if (base != nullptr && isLoopbackHttp(base)) return {base, true};
    if (base != nullptr) {
        KavriLog::warning(fetcherArea, "KAVRI_TEST_MODEL_HUB is no loopback http address: unused");
    }
    return {"", true};
#else
    return {std::string(hubBase), false};
#endif
}

ModelHubFetcher::ModelHubFetcher(Base base)
    : base_(std::move(base)), handle_(std::make_unique<Handle>()) {}

ModelHubFetcher::~ModelHubFetcher() = default;

std::string ModelHubFetcher::address(const ModelCatalog::Source& source,
                                     std::string_view remotePath) const {
    std::string made = base_.address;
    const auto appendEscaped = [&](std::string_view path) {
        std::size_t start = 0;
        while (start <= path.size()) {
            const auto end = std::min(path.find('/', start), path.size());
            const auto segment = path.substr(start, end - start);
            char* escaped =
                curl_easy_escape(handle_->curl, segment.data(), static_cast<int>(segment.size()));
            made += '/';
            if (escaped != nullptr) made += escaped;
            curl_free(escaped);
            start = end + 1;
        }
    };
    appendEscaped(source.repository);
    made += "/resolve";
    appendEscaped(source.revision);
    appendEscaped(remotePath);
    return made;
}

ModelFileFetching::Outcome ModelHubFetcher::fetch(const ModelCatalog::Source& source,
                                                  std::string_view remotePath, std::int64_t offset,
                                                  const Sink& sink,
                                                  const std::atomic<bool>& cancelled) {
    CURL* curl = handle_->curl;
    const std::string path(remotePath);
    if (base_.address.empty()) {
        KavriLog::warning(fetcherArea, path + ": no model hub is set");
        return Outcome::refused;
    }
    if (curl == nullptr) {
        KavriLog::error(fetcherArea, path + ": no HTTP client could be made");
        return Outcome::interrupted;
    }
    // Options of an earlier file go; its open connection stays for this one.
    curl_easy_reset(curl);
    HubTransfer transfer{.curl = curl, .sink = &sink, .cancelled = &cancelled, .offset = offset};
    const std::string url = address(source, remotePath);
    const std::string range = std::to_string(offset) + "-";
    const char* scheme = base_.plainHttp ? "http" : "https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, bufferBytes);
    if (offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, passOn);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const auto outcome = outcomeOf(code, transfer, status);
    if (transfer.wrongStatus) {
        KavriLog::warning(fetcherArea, path + ": the model hub answered " + std::to_string(status) +
                                           " to a range");
        return Outcome::refused;
    }
    if (outcome == Outcome::refused || outcome == Outcome::interrupted) {
        KavriLog::warning(fetcherArea, path + ": fetching from byte " + std::to_string(offset) +
                                           " failed: " + curl_easy_strerror(code) + " (HTTP " +
                                           std::to_string(status) + ")");
    }
    return outcome;
}

}  // namespace kavri
