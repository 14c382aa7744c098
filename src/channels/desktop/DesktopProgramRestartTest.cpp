/*
 * Checks the restart rules with tables. It covers `wait` across small, negative and extreme
 * counts, and `ends` on both sides of the steady threshold. It also checks the channel sets for
 * each known program, an unknown program and an empty name.
 */
#include "channels/desktop/DesktopProgramRestart.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kavri::desktopprogramrestarttest {
namespace {

using Names = std::set<std::string>;

TEST(DesktopProgramRestartTest, RestartRules) {
    // Waits for 0 to 7 quick ends, and a large count that must not overflow the power.
    const std::vector<std::pair<int, double>> waits = {{0, 1},
                                                       {1, 1},
                                                       {2, 2},
                                                       {3, 4},
                                                       {4, 8},
                                                       {5, 16},
                                                       {6, 30},
                                                       {7, 30},
                                                       {-3, 1},
                                                       {std::numeric_limits<int>::min(), 1},
                                                       {std::numeric_limits<int>::max(), 30}};
    // Exact double comparison holds here because every result is a small power of two or the cap.
    for (auto [ends, seconds] : waits)
        EXPECT_EQ(DesktopProgramRestart::wait(ends), seconds) << ends;

    struct Run {
        double seconds;
        int previously;
        int ends;
    };
    // 60 exactly counts as steady and 59.9 does not, which pins the >= comparison; a steady run
    // resets even a count of 9.
    for (auto run : {Run{60, 4, 1}, Run{59.9, 4, 5}, Run{0, 0, 1}, Run{3600, 9, 1}})
        EXPECT_EQ(DesktopProgramRestart::ends(run.seconds, run.previously), run.ends)
            << run.seconds;

    struct Program {
        std::string name;
        Names events;
        Names calls;
    };
    // The recordings program's table entry is padded with empty names that must not appear in its
    // sets. Unknown and empty names must give empty sets.
    const std::vector<Program> programs = {
        {"kavri-transport",
         {"dk.ulvmarkhaven.kavri.desktop/backend_events",
          "dk.ulvmarkhaven.kavri.desktop/model_install_events"},
         {"dk.ulvmarkhaven.kavri.desktop/backend"}},
        {"kavri-recordings", {"dk.ulvmarkhaven.kavri.desktop/recordings_events"}, {}},
        {"kavri-inference", {}, {}},
        {"", {}, {}},
    };
    for (const auto& program : programs) {
        EXPECT_EQ(DesktopProgramRestart::eventChannels(program.name), program.events)
            << program.name;
        EXPECT_EQ(DesktopProgramRestart::standingCalls(program.name), program.calls)
            << program.name;
    }
}

}  // namespace
}  // namespace kavri::desktopprogramrestarttest
