/*
 * Turns an exception into log words by its dynamic type: SystemError's description, a
 * std::system_error's code through SystemError::reason, otherwise KavriLog::describe.
 */
#include "logging/LoggedErrors.hpp"

#include <system_error>

#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"

namespace kavri::LoggedErrors {

std::string inWords(const std::exception& error) {
    // SystemError is tested first, so it takes this path whatever other base it has.
    if (const auto* failed = dynamic_cast<const SystemError*>(&error)) {
        return failed->description();
    }
    if (const auto* failed = dynamic_cast<const std::system_error*>(&error)) {
        return SystemError::reason(failed->code());
    }
    return KavriLog::describe(error, false);
}

}  // namespace kavri::LoggedErrors
