#include "channels/launcher/DesktopProgramEnd.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kavri {
namespace {

// Wait statuses in the form waitpid(2) gives them on Linux.
int exited(int code) {
    return code << 8;
}
int killedBy(int signal) {
    return signal;
}

TEST(DesktopProgramEndTest, OnlyTheLoadersExitAndIllegalInstructionsCannotLoad) {
    const std::pair<int, DesktopProgramEnd> rows[] = {
        {exited(127), DesktopProgramEnd::cannotLoad("loader-failed")},
        {killedBy(SIGILL), DesktopProgramEnd::cannotLoad("illegal-instruction")},
        {killedBy(SIGILL) | 0x80, DesktopProgramEnd::cannotLoad("illegal-instruction")},
        {exited(0), DesktopProgramEnd::ended()},
        {exited(1), DesktopProgramEnd::ended()},
        {exited(126), DesktopProgramEnd::ended()},
        {killedBy(SIGKILL), DesktopProgramEnd::ended()},
        {killedBy(SIGSEGV), DesktopProgramEnd::ended()},
    };
    for (const auto& [status, end] : rows)
        EXPECT_EQ(DesktopProgramEnd::ofWaitStatus(status), end) << status;
}

}  // namespace
}  // namespace kavri
