/*
 * When the process must end, both entry points build one text: an optional error line, then the
 * usage. printUsage writes it to the chosen descriptor and ends the process through endProcessNow,
 * so main never resumes in those cases.
 */
#include "platform/system/ProgramOptions.hpp"

#include <unistd.h>

#include <string>

#include "platform/system/FileDescriptor.hpp"
#include "platform/system/ProcessLife.hpp"

namespace kavri {

namespace {

constexpr std::string_view helpOption = "--help";
constexpr int wrongArguments = 2;

[[noreturn]] void printUsage(int descriptor, std::string_view before, std::string_view usage,
                             int status) {
    std::string text(before);
    text.append(usage);
    // Ensures the text ends in a newline, but writes nothing at all when both parts are empty.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    writeAll(descriptor, text);
    endProcessNow(status);
}

}  // namespace

void ProgramOptions::takeNone(std::string_view program, int argc, const char* const* argv,
                              std::string_view usage) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument(argv[index]);
        if (argument == helpOption) continue;
        const bool option = argument.starts_with('-');
        const std::string wrong = std::string(program) +
                                  (option ? ": unknown option " : ": unexpected argument ") +
                                  std::string(argument) + "\n";
        printUsage(STDERR_FILENO, wrong, usage, wrongArguments);
    }
    // Reached only when every argument is --help, so "prog --help --help" also prints the usage
    // and exits with 0.
    if (argc > 1) printUsage(STDOUT_FILENO, "", usage, 0);
}

void ProgramOptions::answerHelp(int argc, const char* const* argv, std::string_view usage) {
    if (argc == 2 && argv[1] == helpOption) printUsage(STDOUT_FILENO, "", usage, 0);
}

}  // namespace kavri
