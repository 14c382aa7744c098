/*
 * Implements the restart rules. `ends` and `wait` turn the length of the last run into a count of
 * quick ends and a backoff. A fixed table maps each known program name to the event channels and
 * standing calls restored after that program starts again.
 */
#include "channels/desktop/DesktopProgramRestart.hpp"

#include <algorithm>
#include <array>

#include "channels/relay/DesktopChannel.hpp"

namespace kavri {
namespace {

// Caps the backoff: with the power capped at 5, 2^5 = 32 is cut to 30.
constexpr double longestWait = 30;

struct ProgramChannels {
    std::string_view program;
    std::array<std::string_view, 2> events;
    std::array<std::string_view, 1> calls;
};

// Empty names fill unused places.
constexpr std::array<ProgramChannels, 2> programs = {{
    {"kavri-transport",
     {DesktopChannel::backendEvents, DesktopChannel::modelInstallEvents},
     {DesktopChannel::backend}},
    {"kavri-recordings", {DesktopChannel::recordingsEvents, ""}, {""}},
}};

template <std::size_t count>
std::set<std::string> named(const std::array<std::string_view, count>& names) {
    std::set<std::string> result;
    for (auto name : names)
        if (!name.empty()) result.emplace(name);
    return result;
}

const ProgramChannels* find(std::string_view program) {
    // Linear search on the program field; an unknown or empty name gives null, and the callers
    // then answer empty sets.
    auto found = std::ranges::find(programs, program, &ProgramChannels::program);
    return found == programs.end() ? nullptr : &*found;
}

}  // namespace

int DesktopProgramRestart::ends(double afterRunning, int previously) noexcept {
    // A run of 60 s or more resets the count to 1; e.g. 59.9 s after 4 ends gives 5.
    return afterRunning >= steadyRun ? 1 : previously + 1;
}

double DesktopProgramRestart::wait(int afterEnds) noexcept {
    // Clamping before the shift keeps the power within 0..5 for any int without overflow. For
    // example, 0 or a negative count gives 1, 3 gives 1<<2 = 4, and INT_MAX gives 32, capped to
    // 30.
    int power = std::min(std::max(afterEnds, 1) - 1, 5);
    return std::min(double(1 << power), longestWait);
}

std::set<std::string> DesktopProgramRestart::eventChannels(std::string_view program) {
    const auto* found = find(program);
    return found ? named(found->events) : std::set<std::string>{};
}

std::set<std::string> DesktopProgramRestart::standingCalls(std::string_view program) {
    const auto* found = find(program);
    return found ? named(found->calls) : std::set<std::string>{};
}

}  // namespace kavri
