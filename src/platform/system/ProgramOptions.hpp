#pragma once
// The command line that every program of the system reads alike: "--help" alone prints the
// program's usage on standard output and ends the process with status 0; an argument the program
// does not take prints what was wrong and the usage on standard error and ends the process with
// status 2. For the first lines of main(), before any thread runs.

#include <string_view>

namespace kavri {

struct ProgramOptions {
    // For a program that takes no argument but "--help": returns when argv holds none, else ends
    // the process as above (the line before the usage names the first argument that is not
    // "--help").
    static void takeNone(std::string_view program, int argc, const char* const* argv,
                         std::string_view usage);
    // For a program that reads its other arguments itself: ends the process with the usage when
    // "--help" is its only argument; returns otherwise.
    static void answerHelp(int argc, const char* const* argv, std::string_view usage);
};

}  // namespace kavri
