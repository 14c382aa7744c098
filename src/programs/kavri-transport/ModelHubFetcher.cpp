#include "programs/kavri-transport/ModelHubFetcher.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include "logging/KavriLog.hpp"
#include "logging/LoggedSizes.hpp"
#include "platform/text/DecimalText.hpp"
#include "platform/text/LoopbackHttp.hpp"

namespace kavri {

namespace {

using HubClock = std::chrono::steady_clock;

// Tells when a transfer falls below its floor, from looks at the bytes it moved so far.
class HubFloorWatch {
  public:
    HubFloorWatch(ModelHubFetcher::Floor floor, HubClock::time_point start) : floor_(floor) {
        looks_.push_back({start, 0});
    }

    // Whether the bytes moved by now, since the last look at or before one window ago, average
    // less than the floor; false until the transfer has run for a window.
    bool below(HubClock::time_point now, std::int64_t moved) {
        // A few looks per window are enough to tell; a fast transfer is not slowed by more.
        if (now - looks_.back().at >= floor_.window / 16) looks_.push_back({now, moved});
        while (looks_.size() > 1 && looks_[1].at <= now - floor_.window) looks_.pop_front();
        const auto& oldest = looks_.front();
        if (now - oldest.at < floor_.window) return false;
        const double seconds = std::chrono::duration<double>(now - oldest.at).count();
        return static_cast<double>(moved - oldest.moved) <
               static_cast<double>(floor_.bytesPerSecond) * seconds;
    }

  private:
    struct Look {
        HubClock::time_point at;
        std::int64_t moved = 0;
    };
    const ModelHubFetcher::Floor floor_;
    std::deque<Look> looks_;
};

struct HubTransfer {
    CURL* curl = nullptr;
    const ModelFileFetching::Sink* sink = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    HubFloorWatch floor;
    // Bytes still to drop from an answer that ignored the range.
    std::int64_t skip = 0;
    // Every byte of an answer's body so far, dropped ones too.
    std::int64_t moved = 0;
    // Redirects are followed on the base's scheme only, and in a test build (plain HTTP) on the
    // loopback interface only.
    bool plainHttp = false;
    // The answer whose headers arrive is a redirect.
    bool redirecting = false;
    bool statusChecked = false;
    bool sinkStopped = false;
    bool wrongStatus = false;
    bool misplaced = false;
    // Why a redirect was not followed.
    std::optional<std::string> redirectRefused = std::nullopt;
    bool stalled = false;
};

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Whether a Content-Range runs from offset to the last byte of a file of size bytes.
bool rangeRunsToEnd(std::string_view range, std::int64_t offset, std::int64_t size) {
    constexpr std::string_view unit = "bytes ";
    if (!range.starts_with(unit)) return false;
    range.remove_prefix(unit.size());
    const auto dash = range.find('-');
    const auto slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    const auto whole = range.substr(slash + 1);
    return wholeNumber(range.substr(0, dash)) == offset &&
           wholeNumber(range.substr(dash + 1, slash - dash - 1)) == size - 1 &&
           (whole == "*" || wholeNumber(whole) == size);
}

// The first bytes of an answer tell its status: 206 for the asked range, 200 for the whole file.
bool takeStatus(HubTransfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.statusChecked = true;
    if (status == 200) {
        transfer.skip = transfer.offset;
        return true;
    }
    if (status != 206) {
        transfer.wrongStatus = true;
        return false;
    }
    curl_header* range = nullptr;
    transfer.misplaced = curl_easy_header(transfer.curl, "Content-Range", 0, CURLH_HEADER, -1,
                                          &range) != CURLHE_OK ||
                         !rangeRunsToEnd(range->value, transfer.offset, transfer.size);
    return !transfer.misplaced;
}

std::size_t passOn(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<HubTransfer*>(context);
    const std::size_t bytes = size * count;
    if (!transfer.statusChecked && !takeStatus(transfer)) return 0;
    transfer.moved += static_cast<std::int64_t>(bytes);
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

bool startsCaseless(std::string_view text, std::string_view start) {
    if (text.size() < start.size()) return false;
    for (std::size_t index = 0; index < start.size(); ++index) {
        const auto lower = [](char each) {
            return each >= 'A' && each <= 'Z' ? static_cast<char>(each - 'A' + 'a') : each;
        };
        if (lower(text[index]) != lower(start[index])) return false;
    }
    return true;
}

struct RedirectTarget {
    std::string address;
    std::string scheme;
};

// The address a Location value leads to from the current request; none when it does not parse.
std::optional<RedirectTarget> redirectTarget(CURL* curl, std::string_view location) {
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
        location.remove_prefix(1);
    }
    while (!location.empty() && (location.back() == '\r' || location.back() == '\n' ||
                                 location.back() == ' ' || location.back() == '\t')) {
        location.remove_suffix(1);
    }
    char* current = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
    CURLU* url = curl_url();
    std::optional<RedirectTarget> target;
    char* text = nullptr;
    char* scheme = nullptr;
    // A scheme curl does not know still reads, so that its refusal can name it.
    if (url != nullptr && current != nullptr &&
        curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        target = RedirectTarget{text, scheme};
    }
    curl_free(text);
    curl_free(scheme);
    curl_url_cleanup(url);
    return target;
}

// Why a redirect to location is not followed; none when it is.
std::optional<std::string> redirectRefusal(const HubTransfer& transfer, std::string_view location) {
    const auto target = redirectTarget(transfer.curl, location);
    if (!target) return "the model hub led to an address that cannot be read";
    const std::string followed = transfer.plainHttp ? "http" : "https";
    if (target->scheme != followed) {
        return "the model hub led to an address of another scheme (" + target->scheme +
               "), and only " + followed + " is followed";
    }
    if (transfer.plainHttp && !isLoopbackHttp(target->address)) {
        return "the model hub led to an address off this computer";
    }
    return std::nullopt;
}

// Refuses, before curl follows it, a redirect that leads elsewhere than the hub may, so that the
// failure says why.
std::size_t watchHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<HubTransfer*>(context);
    const std::string_view line(data, size * count);
    constexpr std::string_view location = "location:";
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        transfer.redirecting =
            space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '3';
    } else if (transfer.redirecting && startsCaseless(line, location)) {
        transfer.redirectRefused = redirectRefusal(transfer, line.substr(location.size()));
        if (transfer.redirectRefused) return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
    return size * count;
}

int watchTransfer(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<HubTransfer*>(context);
    if (transfer.cancelled->load()) return 1;
    transfer.stalled = transfer.floor.below(HubClock::now(), transfer.moved);
    return transfer.stalled ? 1 : 0;
}

// A status by which the hub tells that it cannot serve now: it timed the request out (408), asks
// the client to slow down (429) or has trouble of its own (5xx).
bool hubAsksToWait(long status) {
    return status == 408 || status == 429 || status >= 500;
}

// The wait the answer's "Retry-After" asks for (curl reads both its seconds and its date); zero
// when it asks none or names a time gone by.
std::chrono::seconds retryAfter(CURL* curl) {
    curl_off_t seconds = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK || seconds <= 0) {
        return std::chrono::seconds(0);
    }
    return std::chrono::seconds(seconds);
}

std::string floorSentence(const ModelHubFetcher::Floor& floor) {
    return "fewer than " + LoggedSizes::grouped(floor.bytesPerSecond) +
           " bytes a second arrived over " +
           decimal::shortestText(std::chrono::duration<double>(floor.window).count()) + " s";
}

// The answer of a transfer that ended with code.
ModelFileFetching::Answer answerOf(CURLcode code, const HubTransfer& transfer, long status,
                                   const ModelHubFetcher::Floor& floor) {
    using Outcome = ModelFileFetching::Outcome;
    const auto httpStatus = "HTTP " + std::to_string(status);
    if (transfer.cancelled->load()) return {Outcome::cancelled, ""};
    if (transfer.stalled) return {Outcome::interrupted, floorSentence(floor)};
    if (transfer.misplaced) {
        return {Outcome::misplaced, "the model hub answered another range than from byte " +
                                        LoggedSizes::grouped(transfer.offset) + " to the end"};
    }
    if (transfer.redirectRefused) return {Outcome::refused, *transfer.redirectRefused};
    if (transfer.wrongStatus) {
        return {Outcome::refused, "the model hub answered " + httpStatus + " to a range"};
    }
    if (transfer.sinkStopped) return {Outcome::stopped, "the file was not taken"};
    if (code == CURLE_OK) return {Outcome::complete, ""};
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        // The hub's own trouble and its asking to slow down pass; a missing or forbidden file
        // stays so.
        const auto answered = "the model hub answered " + httpStatus;
        if (!hubAsksToWait(status)) return {Outcome::refused, answered};
        return {Outcome::interrupted, answered, retryAfter(transfer.curl)};
    }
    const auto failure = "fetching from byte " + LoggedSizes::grouped(transfer.offset) +
                         " failed: " + curl_easy_strerror(code) + " (" + httpStatus + ")";
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_URL_MALFORMAT:
        case CURLE_WRITE_ERROR:
            return {Outcome::refused, failure};
        default:
            return {Outcome::interrupted, failure};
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
        KavriLog::warning("models", "KAVRI_TEST_MODEL_HUB is no loopback http address: unused");
    }
    return {"", true};
#else
    return {std::string(hubBase), false};
#endif
}

ModelHubFetcher::ModelHubFetcher(Base base) : ModelHubFetcher(std::move(base), Floor{}) {}

ModelHubFetcher::ModelHubFetcher(Base base, Floor floor)
    : base_(std::move(base)), floor_(floor), handle_(std::make_unique<Handle>()) {}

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

ModelFileFetching::Answer ModelHubFetcher::fetch(const ModelCatalog::Source& source,
                                                 std::string_view remotePath, std::int64_t offset,
                                                 std::int64_t size, const Sink& sink,
                                                 const std::atomic<bool>& cancelled) {
    CURL* curl = handle_->curl;
    if (base_.address.empty()) return {Outcome::refused, "no model hub is set"};
    if (curl == nullptr) return {Outcome::interrupted, "no HTTP client could be made"};
    // Options of an earlier file go; its open connection stays for this one.
    curl_easy_reset(curl);
    HubTransfer transfer{.curl = curl,
                         .sink = &sink,
                         .cancelled = &cancelled,
                         .offset = offset,
                         .size = size,
                         .floor = HubFloorWatch(floor_, HubClock::now()),
                         .plainHttp = base_.plainHttp};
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
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, bufferBytes);
    if (offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, passOn);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watchHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchTransfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return answerOf(code, transfer, status, floor_);
}

}  // namespace kavri
