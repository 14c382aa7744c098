/*
 * Wraps a failed system call as a KavriError in the POSIX domain whose code is the errno value,
 * with a description made of the attempt and the error's standard message.
 */
#include "platform/errors/SystemError.hpp"

#include <cerrno>

namespace kavri {

SystemError::SystemError(const std::string& attempt, int errorNumber)
    : KavriError("SystemError", "POSIX", errorNumber,
                 "could not " + attempt + ": " + reason(errorNumber)),
      errorNumber_(errorNumber) {}

void SystemError::throwLast(const std::string& attempt) {
    // errno is read here, when the error is built, so any call made between the failing one and
    // this may have replaced it.
    throw SystemError(attempt, errno);
}

std::string SystemError::reason(int errorNumber) {
    return reason(std::error_code(errorNumber, std::generic_category()));
}

std::string SystemError::reason(const std::error_code& code) {
    std::string words = code.message();
    // A capital that starts a word is lowered; one that starts an abbreviation ("RPC") stays.
    const auto isUpper = [](char letter) { return letter >= 'A' && letter <= 'Z'; };
    // Only an ASCII capital is lowered: "No such file or directory" becomes "no such file or
    // directory", a message whose second letter is also a capital keeps its case, and a one-letter
    // capital message is lowered.
    if (!words.empty() && isUpper(words[0]) && !(words.size() > 1 && isUpper(words[1]))) {
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    }
    return words;
}

}  // namespace kavri
