#pragma once
// Errors as a log sentence goes on with them where their cause matters to the person reading it:
// a failed call of the operating system in words ("could not write the file: no space left on
// device"), where KavriLog's short form gives only its number ("SystemError(POSIX 28)"). Pure;
// any thread.

#include <exception>
#include <string>

namespace kavri::LoggedErrors {

// A SystemError: its description. A std::system_error (std::filesystem::filesystem_error among
// them): the words of its code alone, never its text, which names paths. Any other error: its
// short form as KavriLog::describe gives it. Throws only when memory runs out.
std::string inWords(const std::exception& error);

}  // namespace kavri::LoggedErrors
