// Feeds arbitrary request lines, return targets, answers and messages through the sign-in
// readers and the return page: no crash, only the sign-in failures, and a page whose
// Content-Length counts its body.

#include <cstdint>
#include <string>
#include <string_view>

#include "rules/openrouter/OpenRouterSignIn.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using SignIn = kavri::OpenRouterSignIn;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto target = SignIn::requestTarget(text)) check(target->starts_with('/'));
    try {
        const std::string code = SignIn::code(text, "state-1");
        check(!code.empty());
    } catch (const SignIn::Failure& failure) {
        check(failure.kind() == SignIn::Failure::Case::noCode ||
              failure.kind() == SignIn::Failure::Case::stateMismatch);
    }
    for (const auto& read : {+[](std::string_view body) { (void)SignIn::key(200, body); },
                             +[](std::string_view body) { (void)SignIn::funded(200, body); }}) {
        try {
            read(text);
        } catch (const SignIn::Failure& failure) {
            check(failure.kind() == SignIn::Failure::Case::malformedAnswer);
        }
    }

    const std::string page = SignIn::returnPage(text);
    const std::size_t headEnd = page.find("\r\n\r\n");
    check(headEnd != std::string::npos);
    const std::string length =
        "Content-Length: " + std::to_string(page.size() - headEnd - 4) + "\r\n";
    check(page.find(length) < headEnd);
    return 0;
}
