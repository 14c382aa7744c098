/*
 * Checks the sign-in rules against fixed inputs: the verifier and challenge against the RFC 7636
 * example, the sign-in address and its port range, which request lines and return targets are
 * accepted, the exact bytes of the return page and exchange body, and how exchange and account
 * answers map to keys, tiers or failure reasons. Each table row holds either the value answered or
 * the failure's reason string, compared through reasonOf.
 */
#include "rules/openrouter/OpenRouterSignIn.hpp"

#include <gtest/gtest.h>

#include "rules/KavriRulesError.hpp"

namespace kavri {
namespace {

using SignIn = OpenRouterSignIn;
using Failure = SignIn::Failure;

// The failure's reason, or "" when nothing was thrown.
std::string reasonOf(const std::function<void()>& attempt) {
    // Only Failure is caught, so any other exception, such as KavriRulesError, propagates out of
    // the test instead of giving a reason.
    try {
        attempt();
    } catch (const Failure& failure) {
        return failure.reason();
    }
    return "";
}

// Cycles the pattern to fill any requested count: for a count of 32 the 32-octet RFC table comes
// back unchanged, and a one-byte pattern gives that byte 32 times.
SignIn::RandomBytes repeating(std::vector<std::uint8_t> pattern) {
    return [pattern](std::size_t count) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < count; ++i) bytes.push_back(pattern[i % pattern.size()]);
        return bytes;
    };
}

TEST(OpenRouterSignInTest, VerifierAndChallengeOfRfc7636) {
    // RFC 7636 appendix B: these 32 octets give its verifier, whose S256 challenge it names.
    const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                              125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                              191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    // 43 characters because 32 bytes are 256 bits, which unpadded base64url spreads over ceil(256
    // / 6) = 43 six-bit characters.
    const std::string verifier = SignIn::newVerifier(repeating(octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(SignIn::challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    // All-zero bytes, all-one bytes and two mixed patterns check that any input yields 43
    // characters from the base64url alphabet only; the challenge, encoding a 32-byte SHA-256
    // digest, is 43 characters by the same count.
    for (const auto& pattern :
         std::vector<std::vector<std::uint8_t>>{{0x00}, {0xFF}, {0xFB, 0xEF, 0xBE}, {0xF8}}) {
        const std::string text = SignIn::newVerifier(repeating(pattern));
        EXPECT_EQ(text.size(), 43u);
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << text;
        EXPECT_EQ(SignIn::challenge(text).size(), 43u);
    }
    // A source answering 31 bytes for the requested 32 makes newVerifier throw instead of building
    // a shorter verifier.
    EXPECT_THROW(SignIn::newVerifier([](std::size_t) { return std::vector<std::uint8_t>(31); }),
                 KavriRulesError);
}

TEST(OpenRouterSignInTest, SignInAddress) {
    // The callback address is built from the loopback address, the port and callbackPath and then
    // percent-encoded whole; in the state, space, slash, plus, ampersand, equals and the two
    // non-ASCII bytes are encoded while tilde and dot stay bare, and the parameters keep a fixed
    // order.
    EXPECT_EQ(SignIn::signInURL(52110, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
                                "s t/+&=\xC3\xA9~."),
              "https://openrouter.ai/auth?callback_url=http%3A%2F%2F127.0.0.1%3A52110%2Fopenrouter"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&code_challenge_method=S256&state=s%20t%2F%2B%26%3D%C3%A9~.&key_label=Kavri");
    // Zero, a negative port and 65,536 all lie outside 1 to 65535.
    for (const std::int64_t port : {0, -1, 65536}) {
        EXPECT_THROW(SignIn::signInURL(port, "c", "s"), KavriRulesError) << port;
    }
    EXPECT_EQ(SignIn::signInPage, "https://openrouter.ai/auth");
    EXPECT_TRUE(SignIn::creditsPage.ends_with("/settings/credits"));
    EXPECT_TRUE(SignIn::signUpPage.ends_with("/sign-up"));
}

TEST(OpenRouterSignInTest, RequestLines) {
    // Leading blanks and a trailing CRLF or space are tolerated, but the line must split by single
    // spaces into exactly the upper-case method GET, a target starting with a slash and a version;
    // two spaces, another method, no version or a fourth part give none.
    const struct {
        std::string line;
        std::optional<std::string> target;
    } rows[] = {
        {"GET /openrouter?code=c&state=s HTTP/1.1", "/openrouter?code=c&state=s"},
        {" \tGET /openrouter?code=c HTTP/1.1\r\n", "/openrouter?code=c"},
        {"GET / HTTP/1.0", "/"},
        {"GET  /openrouter?code=c HTTP/1.1", std::nullopt},
        {"POST /openrouter?code=c HTTP/1.1", std::nullopt},
        {"get /openrouter HTTP/1.1", std::nullopt},
        {"GET openrouter?code=c HTTP/1.1", std::nullopt},
        {"GET /openrouter", std::nullopt},
        {"GET /openrouter HTTP/1.1 extra", std::nullopt},
        {"GET /openrouter HTTP/1.1 ", "/openrouter"},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(SignIn::requestTarget(row.line), row.target) << row.line;
}

TEST(OpenRouterSignInTest, CodeOfTheReturnTarget) {
    // Every target is read against the state "s1". The path is matched after percent-decoding,
    // case-sensitively and without a trailing slash; '+' stays a plus; a fragment is ignored. Only
    // the first code and first state count, so an empty first code or a wrong first state fails
    // even when a later one fits. Bare spaces and broken or rejected escapes give noCode; a
    // missing, empty, different or differently named state gives stateMismatch.
    const struct {
        std::string target;
        std::string expected;  // the code, or the failure's reason
    } rows[] = {
        {"/openrouter?code=abc&state=s1", "abc"},
        {"/openrouter?state=s1&code=abc", "abc"},
        {"/openrouter?code=a+b%2Fc&state=s1", "a+b/c"},
        {"/openrouter?code=abc&state=s%31", "abc"},
        {"/openrouter?code=abc&state=s1#fragment", "abc"},
        {"/openrouter?code=abc&state=s1&state=x", "abc"},
        {"/%6Fpenrouter?code=abc&state=s1", "abc"},
        {"/openrouter?code=&state=s1", "NO_CODE"},
        {"/openrouter?code&state=s1", "NO_CODE"},
        {"/openrouter?code=&code=abc&state=s1", "NO_CODE"},
        {"/openrouter?state=s1", "NO_CODE"},
        {"/openrouter", "NO_CODE"},
        {"/favicon.ico?code=abc&state=s1", "NO_CODE"},
        {"/openrouter/?code=abc&state=s1", "NO_CODE"},
        {"/OpenRouter?code=abc&state=s1", "NO_CODE"},
        {"/openrouter?code=a bc&state=s1", "NO_CODE"},
        {"/openrouter?code=abc%ZZ&state=s1", "NO_CODE"},
        {"/openrouter?code=abc%2&state=s1", "NO_CODE"},
        {"/openrouter?code=%FF&state=s1", "NO_CODE"},
        {"/openrouter?code=abc", "STATE_MISMATCH"},
        {"/openrouter?code=abc&state=other", "STATE_MISMATCH"},
        {"/openrouter?code=abc&state", "STATE_MISMATCH"},
        {"/openrouter?code=abc&state=", "STATE_MISMATCH"},
        {"/openrouter?code=abc&state=x&state=s1", "STATE_MISMATCH"},
        {"/openrouter?code=abc&STATE=s1", "STATE_MISMATCH"},
    };
    for (const auto& row : rows) {
        std::string got;
        const std::string reason = reasonOf([&] { got = SignIn::code(row.target, "s1"); });
        // An empty reason means the call returned, so the code is compared instead.
        EXPECT_EQ(reason.empty() ? got : reason, row.expected) << row.target;
    }
}

TEST(OpenRouterSignInTest, ReturnPageBytes) {
    const std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>Kavri</title></head><body><p>"
        "Du er logget p\xC3\xA5 \"Kavri\" &amp; a&lt;b&gt;c</p></body></html>";
    EXPECT_EQ(body.size(), 213u);  // bytes: the "å" counts two
    // Only &, < and > are escaped, double quotes stay bare, and Content-Length counts the body's
    // 213 bytes, not its characters.
    EXPECT_EQ(
        SignIn::returnPage("Du er logget p\xC3\xA5 \"Kavri\" & a<b>c"),
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 213\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
            body);
    EXPECT_NE(SignIn::returnPage("a<b & c").find("<p>a&lt;b &amp; c</p>"), std::string::npos);
}

TEST(OpenRouterSignInTest, ExchangeAndKeyAnswers) {
    // Members come in name order, the method is fixed to S256, and the code's slash is written
    // escaped.
    EXPECT_EQ(SignIn::exchangeBody("c/1", "v"),
              R"({"code":"c\/1","code_challenge_method":"S256","code_verifier":"v"})");

    const std::string key = "sk-or-v1-0123456789abcdef";
    // A 200 yields the key only when "key" is a string of the key's shape; a short text, one with
    // a space, a number, no key or a body that is not JSON give malformedAnswer. Any other status
    // gives refused with that status, even over a body holding a valid key.
    const struct {
        std::int64_t status;
        std::string body;
        std::string expected;  // the key, or the failure's reason
    } exchanges[] = {
        {200, "{\"key\":\"" + key + "\",\"user_id\":\"u\"}", key},
        {200, R"({"key":"short"})", "MALFORMED_ANSWER"},
        {200, R"({"key":"sk-or-v1-0123456789 abcdef"})", "MALFORMED_ANSWER"},
        {200, R"({"key":5})", "MALFORMED_ANSWER"},
        {200, R"({"data":{}})", "MALFORMED_ANSWER"},
        {200, "not json", "MALFORMED_ANSWER"},
        {403, "{\"key\":\"" + key + "\"}", "REFUSED_403"},
        {500, "", "REFUSED_500"},
    };
    for (const auto& row : exchanges) {
        std::string got;
        const std::string reason = reasonOf([&] { got = SignIn::key(row.status, row.body); });
        EXPECT_EQ(reason.empty() ? got : reason, row.expected) << row.body;
    }

    // "is_free_tier" must be a JSON boolean inside a "data" object; a missing or string flag, an
    // array for data or a flag at the top level are malformedAnswer, and true reads as free.
    const struct {
        std::int64_t status;
        std::string body;
        std::string expected;  // "funded", "free" or the failure's reason
    } accounts[] = {
        {200, R"({"data":{"is_free_tier":false,"label":"Kavri"}})", "funded"},
        {200, R"({"data":{"is_free_tier":true}})", "free"},
        {200, R"({"data":{}})", "MALFORMED_ANSWER"},
        {200, R"({"data":{"is_free_tier":"false"}})", "MALFORMED_ANSWER"},
        {200, R"({"data":[]})", "MALFORMED_ANSWER"},
        {200, R"({"is_free_tier":false})", "MALFORMED_ANSWER"},
        {401, R"({"data":{"is_free_tier":false}})", "REFUSED_401"},
    };
    for (const auto& row : accounts) {
        bool funded = false;
        const std::string reason = reasonOf([&] { funded = SignIn::funded(row.status, row.body); });
        EXPECT_EQ(reason.empty() ? (funded ? "funded" : "free") : reason, row.expected) << row.body;
    }
}

TEST(OpenRouterSignInTest, FailureReasonsAndEquality) {
    // refused carries its status as a suffix of the reason, and equality compares both case and
    // status, so two refusals can differ by status alone.
    const std::pair<Failure, const char*> rows[] = {
        {Failure::refusedWith(404), "REFUSED_404"},
        {Failure(Failure::Case::stateMismatch), "STATE_MISMATCH"},
        {Failure(Failure::Case::noCode), "NO_CODE"},
        {Failure(Failure::Case::malformedAnswer), "MALFORMED_ANSWER"},
        {Failure(Failure::Case::noWindow), "NO_WINDOW"},
        {Failure(Failure::Case::noListener), "NO_LISTENER"},
        {Failure(Failure::Case::noBrowser), "NO_BROWSER"},
        {Failure(Failure::Case::timedOut), "TIMED_OUT"},
        {Failure(Failure::Case::unreachable), "UNREACHABLE"},
        {Failure(Failure::Case::notStored), "NOT_STORED"},
        {Failure(Failure::Case::busy), "BUSY"},
    };
    for (const auto& [failure, reason] : rows) EXPECT_EQ(failure.reason(), reason);
    EXPECT_EQ(Failure::refusedWith(403), Failure::refusedWith(403));
    EXPECT_FALSE(Failure::refusedWith(403) == Failure::refusedWith(404));
    EXPECT_FALSE(Failure(Failure::Case::busy) == Failure(Failure::Case::noCode));
}

}  // namespace
}  // namespace kavri
