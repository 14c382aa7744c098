#pragma once
// Test-only: which case of an error type (or which errno of a system error) a step throws, so that
// a test states the expected case in one comparison. Any other exception passes on and fails the
// test as an error.

#include <functional>
#include <optional>

#include "platform/errors/SystemError.hpp"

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

// The errno of the SystemError that step throws; 0 when step returns normally.
inline int thrownErrorNumber(const std::function<void()>& step) {
    try {
        step();
    } catch (const SystemError& error) {
        return error.errorNumber();
    }
    return 0;
}

}  // namespace kavri::testing
