#pragma once
// A failed call of the operating system, passed on as it came: the call's errno and a plain
// sentence naming what was attempted (never the path, which may carry personal data).

#include <string>
#include <system_error>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class SystemError : public KavriError {
  public:
    // attempt: what failed, in plain lower-case words ("write the file"); errorNumber: errno.
    // The description reads "could not " + attempt + ": " + reason(errorNumber).
    SystemError(const std::string& attempt, int errorNumber);

    int errorNumber() const noexcept { return errorNumber_; }

    // Throws SystemError for the current errno.
    [[noreturn]] static void throwLast(const std::string& attempt);

    // What an error number or code means, in the words of strerror with a leading capital
    // lowered, as a log sentence goes on: "no space left on device", "input/output error".
    // Pure; any thread.
    static std::string reason(int errorNumber);
    static std::string reason(const std::error_code& code);

  private:
    int errorNumber_;
};

}  // namespace kavri
