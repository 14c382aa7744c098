/*
 * Checks that DesktopProgramEnd::of treats only an exit with status 127 and a death by SIGILL as
 * cannot-load. Every other end is ended, including the same two numbers with the signalled flag
 * swapped.
 */
#include "channels/launcher/DesktopProgramEnd.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kavri {
namespace {

// ProgramEnd is built as {signalled, status}; a normal exit carries its exit code in status.
ProgramEnd exited(int code) {
    return {false, code};
}
ProgramEnd killedBy(int signal) {
    return {true, signal};
}

TEST(DesktopProgramEndTest, OnlyTheLoadersExitAndIllegalInstructionsCannotLoad) {
    const std::pair<ProgramEnd, DesktopProgramEnd> rows[] = {
        {exited(127), DesktopProgramEnd::cannotLoad("loader-failed")},
        {killedBy(SIGILL), DesktopProgramEnd::cannotLoad("illegal-instruction")},
        {exited(SIGILL), DesktopProgramEnd::ended()},
        {killedBy(127), DesktopProgramEnd::ended()},
        {exited(0), DesktopProgramEnd::ended()},
        {exited(1), DesktopProgramEnd::ended()},
        {exited(126), DesktopProgramEnd::ended()},
        {killedBy(SIGKILL), DesktopProgramEnd::ended()},
        {killedBy(SIGSEGV), DesktopProgramEnd::ended()},
    };
    for (const auto& [status, end] : rows)
        EXPECT_EQ(DesktopProgramEnd::of(status), end) << status.signalled << status.status;
}

}  // namespace
}  // namespace kavri
