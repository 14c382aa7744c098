#include "rules/openrouter/OpenRouterSignIn.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/Base64.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/openrouter/OpenRouterAnswers.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

namespace {

using Failure = OpenRouterSignIn::Failure;
namespace answers = openRouterAnswers;

// 32 random bytes give a 43-character verifier: 44 base64 characters minus one padding '='.
constexpr std::size_t verifierBytes = 32;

// Both tables are indexed by Failure::Case, so their order must follow the enum; reason() appends
// the status to the first entry.
constexpr std::array<const char*, 11> reasons = {
    "REFUSED_",   "STATE_MISMATCH", "NO_CODE",     "MALFORMED_ANSWER", "NO_WINDOW", "NO_LISTENER",
    "NO_BROWSER", "TIMED_OUT",      "UNREACHABLE", "NOT_STORED",       "BUSY"};
constexpr std::array<const char*, 11> caseNames = {
    "refused",   "stateMismatch", "noCode",      "malformedAnswer", "noWindow", "noListener",
    "noBrowser", "timedOut",      "unreachable", "notStored",       "busy"};

// Standard base64 with '+' and '/' replaced by '-' and '_' and the padding removed, giving text
// that needs no escaping in a URL.
std::string base64Url(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const char c : base64Encode(bytes)) {
        if (c == '=') continue;
        text += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isUnreserved(char c) {
    return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Keeps unreserved characters and writes every other byte, each UTF-8 byte separately, as '%' and
// two uppercase hex digits: ':' becomes "%3A" and '/' becomes "%2F".
std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The characters RFC 3986 admits in a relative reference, "%" aside.
bool isAddressCharacter(char c) {
    static constexpr std::string_view others = "-._~:/?#@!$&'()*+,;=";
    return isAsciiAlphanumeric(c) || others.find(c) != std::string_view::npos;
}

// The percent-decoded text ("+" stays "+"), or none when it holds a bad escape or decodes to
// bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two characters after it, so "%4" at the end gives none, and so does "%G1".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Validity is checked on the whole decoded text, since one character may span several escapes.
    if (!utf8::isValid(out)) return std::nullopt;
    return out;
}

struct QueryItem {
    std::optional<std::string> name;
    std::optional<std::string> value;  // none without "=" or when it cannot be decoded
};

struct Target {
    std::string path;
    std::vector<QueryItem> query;
};

// A request target read as a relative address: path, then "?" and the query, then "#" and a
// fragment that is not read. None when a character is not admitted or an escape is bad.
std::optional<Target> parsedTarget(std::string_view text) {
    // Every character is checked before splitting, fragment included, so the decodes below can
    // fail only on bytes that are not UTF-8.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
                return std::nullopt;
            }
        } else if (!isAddressCharacter(text[i])) {
            return std::nullopt;
        }
    }
    // Everything from the first '#' on is dropped, and the first '?' before it splits the path
    // from the query.
    const std::string_view beforeFragment = text.substr(0, text.find('#'));
    const std::size_t question = beforeFragment.find('?');
    const auto path = percentDecoded(beforeFragment.substr(0, question));
    if (!path) return std::nullopt;
    Target target{*path, {}};
    if (question == std::string_view::npos) return target;
    std::string_view query = beforeFragment.substr(question + 1);
    // Splits on '&' with no special case for empty items: "?" alone gives one item named "" with
    // no value, and "a&&b" gives an empty middle item.
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const std::size_t equals = item.find('=');
        // A name that cannot be decoded stays none and never matches in firstNamed.
        QueryItem parsed{percentDecoded(item.substr(0, equals)), std::nullopt};
        if (equals != std::string_view::npos)
            parsed.value = percentDecoded(item.substr(equals + 1));
        target.query.push_back(std::move(parsed));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return target;
}

// Only the first item with a name counts; later duplicates are ignored.
const QueryItem* firstNamed(const Target& target, std::string_view name) {
    for (const auto& item : target.query) {
        if (item.name == name) return &item;
    }
    return nullptr;
}

// The JSON object of a 200 answer; refused for another status, malformedAnswer for no object.
Json answerObject(std::int64_t status, std::string_view body) {
    // Any status other than 200 fails as refused, carrying that status, before the body is read.
    if (status != 200) throw Failure::refusedWith(status);
    auto root = answers::object(body);
    if (!root) throw Failure(Failure::Case::malformedAnswer);
    return std::move(*root);
}

}  // namespace

OpenRouterSignIn::Failure::Failure(Case kind, std::int64_t status)
    : KavriError("Failure", "KavriOpenRouterRules.OpenRouterSignIn.Failure", static_cast<int>(kind),
                 caseNames[static_cast<std::size_t>(kind)]),
      kind_(kind),
      status_(status) {}

OpenRouterSignIn::Failure::Failure(Case kind) : Failure(kind, 0) {}

// refused takes its status here, while the one-argument constructor sets 0.
OpenRouterSignIn::Failure OpenRouterSignIn::Failure::refusedWith(std::int64_t status) {
    return Failure(Case::refused, status);
}

std::string OpenRouterSignIn::Failure::reason() const {
    std::string text = reasons[static_cast<std::size_t>(kind_)];
    // Only refused appends the status, so status 403 gives "REFUSED_403".
    if (kind_ == Case::refused) text += std::to_string(status_);
    return text;
}

std::string OpenRouterSignIn::newVerifier(const RandomBytes& randomBytes) {
    const auto bytes = randomBytes(verifierBytes);
    // A source that returns any other length is rejected instead of giving a verifier of another
    // size.
    if (bytes.size() != verifierBytes) throw KavriRulesError::invalidValue();
    return base64Url(bytes);
}

std::string OpenRouterSignIn::challenge(const std::string& verifier) {
    // The challenge is the SHA-256 digest of the verifier text in the same unpadded URL-safe
    // base64, again 43 characters.
    return base64Url(Sha256::digest(verifier));
}

std::string OpenRouterSignIn::signInURL(std::int64_t port, const std::string& challenge,
                                        const std::string& state) {
    if (port < 1 || port > 65535) throw KavriRulesError::invalidValue();
    const std::string callback =
        "http://127.0.0.1:" + std::to_string(port) + std::string(callbackPath);
    const std::pair<const char*, std::string_view> query[] = {{"callback_url", callback},
                                                              {"code_challenge", challenge},
                                                              {"code_challenge_method", "S256"},
                                                              {"state", state},
                                                              {"key_label", keyLabel}};
    std::string url(signInPage);
    char separator = '?';
    for (const auto& [name, value] : query) {
        url += separator;
        url += name;
        url += '=';
        url += percentEncoded(value);
        separator = '&';
    }
    return url;
}

std::optional<std::string> OpenRouterSignIn::requestTarget(std::string_view requestLine) {
    // Pieces are split on single spaces, so a doubled space makes an empty piece and the line
    // fails the count of three.
    const std::string_view line = unicode::trimmedSpace(requestLine);
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t space = line.find(' ', from);
        pieces.push_back(line.substr(from, space - from));
        if (space == std::string_view::npos) break;
        from = space + 1;
    }
    // Only a GET line of three pieces whose target starts with '/' is read, and the third piece is
    // not checked: "GET /x?code=1 HTTP/1.1" gives "/x?code=1".
    if (pieces.size() != 3 || pieces[0] != "GET" || !pieces[1].starts_with('/')) {
        return std::nullopt;
    }
    return std::string(pieces[1]);
}

std::string OpenRouterSignIn::code(std::string_view fromRedirect, const std::string& state) {
    const auto target = parsedTarget(fromRedirect);
    // The decoded path must equal callbackPath exactly; a target that cannot be read and a wrong
    // path both count as noCode.
    if (!target || target->path != callbackPath) throw Failure(Failure::Case::noCode);
    const QueryItem* code = firstNamed(*target, "code");
    // The code is checked before the state, so a redirect with neither reports noCode.
    if (code == nullptr || !code->value || code->value->empty()) {
        throw Failure(Failure::Case::noCode);
    }
    const QueryItem* given = firstNamed(*target, "state");
    // The first state item must decode to exactly the expected state; a missing, valueless or
    // different state is stateMismatch.
    if (given == nullptr || given->value != state) throw Failure(Failure::Case::stateMismatch);
    return *code->value;
}

std::string OpenRouterSignIn::returnPage(std::string_view text) {
    // Only '&', '<' and '>' are escaped, since the text goes into element content.
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    const std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>Kavri</title></head><body><p>" +
        escaped + "</p></body></html>";
    // Content-Length is the body's size in bytes, so non-ASCII text counts by its UTF-8 bytes; the
    // connection closes after this one answer.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
           "close\r\n\r\n" +
           body;
}

std::string OpenRouterSignIn::exchangeBody(const std::string& code, const std::string& verifier) {
    // The verifier goes back with the code, so it can be matched against the challenge sent in
    // signInURL.
    return JsonWriter::platformStyle(
        Json{{"code", code}, {"code_verifier", verifier}, {"code_challenge_method", "S256"}});
}

std::string OpenRouterSignIn::key(std::int64_t status, std::string_view body) {
    const Json root = answerObject(status, body);
    const Json* key = member(root, "key");
    // The key must be a string that OpenRouterKeyShape::isKey accepts; a missing, non-string or
    // rejected key is malformedAnswer.
    if (key == nullptr || !key->is_string() ||
        !OpenRouterKeyShape::isKey(key->get_ref<const std::string&>())) {
        throw Failure(Failure::Case::malformedAnswer);
    }
    return key->get<std::string>();
}

bool OpenRouterSignIn::funded(std::int64_t status, std::string_view body) {
    const Json root = answerObject(status, body);
    const Json* data = member(root, "data");
    const Json* freeTier =
        data != nullptr && data->is_object() ? member(*data, "is_free_tier") : nullptr;
    if (freeTier == nullptr || !freeTier->is_boolean()) {
        throw Failure(Failure::Case::malformedAnswer);
    }
    // Funded means data.is_free_tier is the boolean false; a missing data object or a non-boolean
    // flag is malformedAnswer.
    return !freeTier->get<bool>();
}

}  // namespace kavri
