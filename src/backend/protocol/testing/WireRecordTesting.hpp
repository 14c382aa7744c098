#pragma once
// Test-only: what the tests of the operation wire's payload records share: a time from its UTC
// text, and whether a step was refused with invalidMessage.

#include <functional>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/PrivateBetaOperationWireError.hpp"

namespace kavri::testing {

// The time of a UTC text that the test knows to be valid.
inline UtcMilliseconds utcAt(const char* text) {
    return PrivateBetaOperationUTC::date(text).value();
}

// True when step throws PrivateBetaOperationWireError invalidMessage; false when it returns or
// throws another case. Other exceptions pass on and fail the test as errors.
inline bool refusesMessage(const std::function<void()>& step) {
    try {
        step();
    } catch (const PrivateBetaOperationWireError& error) {
        return error.kind() == PrivateBetaOperationWireError::Case::invalidMessage;
    }
    return false;
}

}  // namespace kavri::testing
