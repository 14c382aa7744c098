#pragma once
// Test-only: which case of an error type a step throws, so that a test states the expected case
// in one comparison. Any other exception passes on and fails the test as an error.

#include <functional>
#include <optional>

namespace kavri::testing {

// The kind() of the Error that step throws; none when step returns normally.
template <typename Error>
std::optional<typename Error::Case> thrownCase(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& error) {
        return error.kind();
    }
    return std::nullopt;
}

}  // namespace kavri::testing
