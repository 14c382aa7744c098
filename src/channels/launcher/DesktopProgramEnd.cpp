#include "channels/launcher/DesktopProgramEnd.hpp"

#include <csignal>
#include <utility>

namespace kavri {

namespace {

// The dynamic loader and the shell answer 127 when a program cannot be loaded at all.
constexpr int cannotLoadExitStatus = 127;

}  // namespace

DesktopProgramEnd::DesktopProgramEnd(Case which, std::optional<std::string> reason)
    : case_(which), reason_(std::move(reason)) {}

DesktopProgramEnd DesktopProgramEnd::cannotLoad(std::string reason) {
    return {Case::cannotLoad, std::move(reason)};
}

DesktopProgramEnd DesktopProgramEnd::ended() {
    return {Case::ended, std::nullopt};
}

DesktopProgramEnd DesktopProgramEnd::of(const ProgramEnd& end) {
    if (!end.signalled && end.status == cannotLoadExitStatus) return cannotLoad(loaderFailed);
    if (end.signalled && end.status == SIGILL) return cannotLoad(illegalInstruction);
    return ended();
}

}  // namespace kavri
