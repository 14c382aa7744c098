/*
 * Implements the error tables, the reason mapping, the key shape tests and the retry loop of a
 * cloud call. One table, errorFacts, indexed by the Case enum's value, gives each error its raw
 * value, name and the two reasons the phone shows, so construction, rawValue, outline and speaker
 * all read the same row. sendAccepting runs up to attempts rounds: it takes any pause owed,
 * honours the job's pause and cancellation, sends, lets throwIfFinal throw for replies that end
 * the call, hands a 200 body to accept, and sets a doubling pause after 429 or 5xx. wait is the
 * default pause and sleeps in slices so that a cancellation ends it early.
 */
#include "rules/openrouter/OpenRouterCall.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "logging/KavriLog.hpp"
#include "platform/text/RawValues.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

using Error = OpenRouterTranscriptionError;
using Reasons = OpenRouterCallReasons;

// Every log line of the loop and of throwIfFinal uses this area; the tests expect "cloud" on each
// captured line.
constexpr const char* area = "cloud";

// Per case, in case order: raw value, case name, and the reasons the phone app shows.
struct ErrorFacts {
    std::string_view rawValue;
    const char* name;
    Reasons::Outline outline;
    Reasons::Speaker speaker;
};
// Row i must describe the Case whose value is i: factsOf indexes by the enum value, and
// errorRawValues pairs with allCases by position. A new case needs its row at the same position
// and a larger array size.
constexpr std::array<ErrorFacts, 8> errorFacts = {{
    {"openrouter_key_missing", "keyMissing", Reasons::Outline::key, Reasons::Speaker::keyMissing},
    {"openrouter_key_rejected", "keyRejected", Reasons::Outline::key,
     Reasons::Speaker::keyRejected},
    {"openrouter_request_failed", "requestFailed", Reasons::Outline::failed,
     Reasons::Speaker::processingFailed},
    {"openrouter_cancelled", "cancelled", Reasons::Outline::failed,
     Reasons::Speaker::processingFailed},
    {"openrouter_recording_too_long", "recordingTooLong", Reasons::Outline::failed,
     Reasons::Speaker::processingFailed},
    {"openrouter_request_refused", "requestRefused", Reasons::Outline::failed,
     Reasons::Speaker::processingFailed},
    {"openrouter_no_credit", "noCredit", Reasons::Outline::noCredit, Reasons::Speaker::noCredit},
    {"openrouter_no_endpoint", "noEndpoint", Reasons::Outline::noEndpoint,
     Reasons::Speaker::noEndpoint},
}};

// The case list and the raw value list pair by position and follow the enum's order, because
// rawValue indexes the raw values by enum value; speakerCases and speakerRawValues keep the same
// rule.
constexpr std::array<Reasons::Outline, 4> outlineCases = {
    Reasons::Outline::key, Reasons::Outline::noCredit, Reasons::Outline::noEndpoint,
    Reasons::Outline::failed};
constexpr std::array<std::string_view, 4> outlineRawValues = {"openrouterKey", "openrouterNoCredit",
                                                              "openrouterNoEndpoint", "failed"};
constexpr std::array<Reasons::Speaker, 5> speakerCases = {
    Reasons::Speaker::keyMissing, Reasons::Speaker::keyRejected, Reasons::Speaker::noCredit,
    Reasons::Speaker::noEndpoint, Reasons::Speaker::processingFailed};
constexpr std::array<std::string_view, 5> speakerRawValues = {
    "openRouterKeyMissing", "openRouterKeyRejected", "openRouterNoCredit", "openRouterNoEndpoint",
    "processingFailed"};

const ErrorFacts& factsOf(Error::Case kind) {
    return errorFacts[static_cast<std::size_t>(kind)];
}

// Built from the table at compile time, so the raw values fromRawValue searches line up with
// allCases position by position.
constexpr std::array<std::string_view, 8> errorRawValues = [] {
    std::array<std::string_view, 8> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = errorFacts[i].rawValue;
    return values;
}();

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the body, read as UTF-8 with invalid bytes replaced, contains the ASCII needle in any
// mix of ASCII upper and lower case.
bool containsIgnoringAsciiCase(std::string_view body, std::string_view needle) {
    // The body is repaired before the search, so invalid bytes around the phrase do not hide it:
    // "\xFF\xFE no endpoints FOUND \xC3" still matches.
    const std::string text = utf8::repaired(body);
    // Only ASCII letters are lowered before comparing; bytes from 0x80 up are compared as they
    // are.
    const auto found = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                                   [](char a, char b) { return asciiLower(a) == asciiLower(b); });
    return found != text.end();
}

bool contains(std::string_view body, std::string_view needle) {
    // Case-sensitive, unlike containsIgnoringAsciiCase: a body with "Response_Format" does not
    // match "response_format".
    return utf8::repaired(body).find(needle) != std::string::npos;
}

// A number of seconds as a decimal with its fraction: 1.0, 2.0, 0.5.
std::string secondsText(double seconds) {
    char buffer[32];
    // to_chars with no format writes the shortest text that reads back as the same value, so 1.0
    // gives "1", 2.0 gives "2" and 0.5 gives "0.5".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, result.ptr);
    // ".0" is added only when there is neither a point nor an exponent: "1" becomes "1.0", while
    // "0.5" and "1e+20" stay as they are.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

bool isPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // This excludes the space (0x20), DEL (0x7F) and every byte of a multi-byte UTF-8
        // sequence. An empty text passes, so the callers check its length themselves.
        return byte >= 0x21 && byte <= 0x7E;
    });
}

// Marked noreturn, so a switch case in sendAccepting can end with fail and needs no break.
[[noreturn]] void fail(Error::Case kind) {
    throw Error(kind);
}

}  // namespace

// The code is the enum value and the description is the table's name: noCredit gives code 6 and
// "noCredit".
OpenRouterTranscriptionError::OpenRouterTranscriptionError(Case kind)
    : KavriError("OpenRouterTranscriptionError",
                 "KavriOpenRouterRules.OpenRouterTranscriptionError", static_cast<int>(kind),
                 factsOf(kind).name),
      kind_(kind) {}

std::string_view OpenRouterTranscriptionError::rawValue(Case kind) noexcept {
    return factsOf(kind).rawValue;
}

std::optional<OpenRouterTranscriptionError::Case> OpenRouterTranscriptionError::fromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(allCases, errorRawValues, text);
}

OpenRouterReplyFormatRefused::OpenRouterReplyFormatRefused()
    : KavriError("OpenRouterReplyFormatRefused",
                 "KavriOpenRouterRules.OpenRouterReplyFormatRefused", 1,
                 "OpenRouterReplyFormatRefused") {}

bool OpenRouterReplyFormatRefused::isSaid(const OpenRouterTranscriptionResponse& reply) {
    // Only status 400 counts; the same body on a 404 is not a format refusal.
    return reply.status == 400 && contains(reply.body, "response_format");
}

std::string_view OpenRouterCallReasons::rawValue(Outline reason) noexcept {
    return outlineRawValues[static_cast<std::size_t>(reason)];
}

std::string_view OpenRouterCallReasons::rawValue(Speaker reason) noexcept {
    return speakerRawValues[static_cast<std::size_t>(reason)];
}

std::optional<OpenRouterCallReasons::Outline> OpenRouterCallReasons::outlineFromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(outlineCases, outlineRawValues, text);
}

std::optional<OpenRouterCallReasons::Speaker> OpenRouterCallReasons::speakerFromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(speakerCases, speakerRawValues, text);
}

OpenRouterCallReasons::Outline OpenRouterCallReasons::outline(
    const std::exception& error) noexcept {
    // dynamic_cast gives null for any other exception type, OpenRouterReplyFormatRefused included,
    // and that maps to failed.
    const auto* cloud = dynamic_cast<const Error*>(&error);
    return cloud == nullptr ? Outline::failed : factsOf(cloud->kind()).outline;
}

OpenRouterCallReasons::Speaker OpenRouterCallReasons::speaker(
    const std::exception& error) noexcept {
    const auto* cloud = dynamic_cast<const Error*>(&error);
    return cloud == nullptr ? Speaker::processingFailed : factsOf(cloud->kind()).speaker;
}

bool OpenRouterKeyShape::isKey(std::string_view text) noexcept {
    // The limits count bytes, not characters.
    return text.size() >= 20 && text.size() <= 256 && isPrintableAscii(text);
}

bool OpenRouterKeyShape::isModel(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 256 && isPrintableAscii(text);
}

namespace {

// The reply's outcome that ends the call at once, thrown; otherwise returns.
void throwIfFinal(const OpenRouterTranscriptionResponse& reply,
                  const OpenRouterCall::FormatTest& refusesFormat) {
    const std::string status = std::to_string(reply.status);
    // Order matters. 401 and 402 are decided by the status alone, so a 401 whose body says "No
    // endpoints found" is keyRejected. The endpoint test comes before the format test, so a 400
    // body holding both phrases is noEndpoint.
    if (reply.status == 401) {
        KavriLog::error(area, "OpenRouter refused the key: HTTP 401");
        fail(Error::Case::keyRejected);
    }
    if (reply.status == 402) {
        KavriLog::error(area, "OpenRouter has no credit left: HTTP 402");
        fail(Error::Case::noCredit);
    }
    if ((reply.status == 400 || reply.status == 404) &&
        containsIgnoringAsciiCase(reply.body, "No endpoints found")) {
        KavriLog::error(area, "OpenRouter has no endpoint that keeps nothing: HTTP " + status);
        fail(Error::Case::noEndpoint);
    }
    // Runs only when the caller passed a test. The refusal is thrown as a type of its own, which
    // outline and speaker map to failed and processingFailed.
    if (refusesFormat && refusesFormat(reply)) {
        KavriLog::info(area, "the model takes no such reply format");
        throw OpenRouterReplyFormatRefused();
    }
}

// Only 429 and 500 to 599 earn a pause; a 404 or a 600 is retried at once.
bool isPaused(std::int64_t status) {
    return status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

void OpenRouterCall::sendAccepting(const std::string& body, OpenRouterSending& through,
                                   const Pause& pause, const FormatTest& refusesFormat,
                                   const Accept& accept) {
    // The pause owed before the next attempt. Exceptions, unreadable 200 bodies and statuses that
    // are not paused leave it at zero, so those attempts are retried without waiting.
    double pauseSeconds = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const std::string number = std::to_string(attempt);
        if (pauseSeconds > 0) {
            KavriLog::info(area,
                           "waits " + secondsText(pauseSeconds) + " s before attempt " + number);
            if (pause) {
                pause(pauseSeconds);
            } else {
                wait(pauseSeconds, through);
            }
            pauseSeconds = 0;
        }
        // The job's pause is honoured before the cancellation test, so a cancel that ends that
        // pause is seen before anything is sent.
        through.waitWhilePaused();
        if (through.isCancelled()) fail(Error::Case::cancelled);
        KavriLog::debug(area, "attempt " + number + " of " + std::to_string(attempts));

        std::optional<OpenRouterTranscriptionResponse> reply;
        try {
            // reply stays empty only when send throws, and every catch then leaves or continues,
            // so *reply below is always set.
            reply = through.send(body);
        } catch (const Error& error) {
            // keyMissing and cancelled are rethrown unchanged. requestRefused becomes
            // requestFailed at once, with no retry. Every other case is a failed attempt, retried
            // with no pause and no warning.
            switch (error.kind()) {
                case Error::Case::keyMissing:
                case Error::Case::cancelled:
                    throw;
                case Error::Case::requestRefused:
                    KavriLog::error(area, "the cloud service refused the request");
                    fail(Error::Case::requestFailed);
                default:
                    continue;  // any other error is a failed attempt
            }
        } catch (const std::exception&) {
            // Any other exception from send is likewise a silent failed attempt that uses up one
            // of the attempts.
            continue;
        }

        throwIfFinal(*reply, refusesFormat);
        // Only exactly 200 reaches accept; a 201 with a readable body is still a failed attempt.
        if (reply->status != 200) {
            KavriLog::warning(area,
                              "attempt " + number + ": HTTP " + std::to_string(reply->status));
        } else if (accept(reply->body)) {
            return;
        } else {
            KavriLog::warning(area, "attempt " + number + ": the answer could not be read");
        }
        // firstPause times 2^(attempt−1) gives 1.0 s after attempt 1 and 2.0 s after attempt 2.
        // The 4.0 s set after attempt 3 is never used, because the loop ends.
        if (isPaused(reply->status)) pauseSeconds = firstPause * std::ldexp(1.0, attempt - 1);
    }
    // Reached only when every attempt fails without a throw.
    KavriLog::error(area, "no usable answer after " + std::to_string(attempts) + " attempts");
    fail(Error::Case::requestFailed);
}

void OpenRouterCall::wait(double seconds, OpenRouterSending& through) {
    using Clock = std::chrono::steady_clock;
    // Held to a year so that the conversion to clock ticks cannot overflow.
    constexpr double longest = 365.0 * 24 * 3600;
    // A zero or negative value, or NaN (the comparison is false for it), gives 0, so the wait
    // returns at the first check unless the job is cancelled.
    const double bounded = seconds > 0 ? std::min(seconds, longest) : 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(bounded));
    while (!through.isCancelled()) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        // Each sleep covers the time left but is capped at 200 ms so that a cancellation is seen
        // soon. The 1 ms floor keeps a tiny remainder from spinning. For example, 0.5 s sleeps
        // about 200, 200 and 100 ms.
        const auto slice = std::clamp<Clock::duration>(deadline - now, std::chrono::milliseconds(1),
                                                       std::chrono::milliseconds(200));
        std::this_thread::sleep_for(slice);
    }
}

}  // namespace kavri
