#pragma once
// A failed call of the operating system, passed on as it came: the call's errno and a plain
// sentence naming what was attempted (never the path, which may carry personal data).

#include <string>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class SystemError : public KavriError {
  public:
    // attempt: what failed, in plain lower-case words ("write the file"); errorNumber: errno.
    SystemError(const std::string& attempt, int errorNumber);

    int errorNumber() const noexcept { return errorNumber_; }

    // Throws SystemError for the current errno.
    [[noreturn]] static void throwLast(const std::string& attempt);

  private:
    int errorNumber_;
};

}  // namespace kavri
