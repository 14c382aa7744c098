#include "platform/errors/SystemError.hpp"

#include <cerrno>
#include <system_error>

namespace kavri {

SystemError::SystemError(const std::string& attempt, int errorNumber)
    : KavriError("SystemError", "POSIX", errorNumber,
                 "could not " + attempt + ": " + std::generic_category().message(errorNumber)),
      errorNumber_(errorNumber) {}

void SystemError::throwLast(const std::string& attempt) {
    throw SystemError(attempt, errno);
}

}  // namespace kavri
