/*
 * Checks the crash-line rule case by case, that facts splits given lines by that rule with their
 * order and key order kept, and that the facts of the running computer have the expected shape.
 */
#include "logging/KavriReportFacts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavri {
namespace {

TEST(KavriReportFactsTest, CrashLineTable) {
    // "crash: only two" does split into three blank-separated parts, but the third is "two", so it
    // fails on the area; a doubled blank after the level stays at the front of the remainder, and
    // " crash" no longer equals "crash".
    const std::pair<const char*, bool> cases[] = {
        {"2024-06-03T08:05:09Z ERROR crash: signal 11", true},
        {"2024-06-03T08:05:09Z ERROR kavri-transport/crash: signal 11", true},
        {"  2024-06-03T08:05:09Z  ERROR crash: x",
         true},  // leading and doubled blanks before the area
        {"2024-06-03T08:05:09Z ERROR  crash: x", false},  // a blank inside the third part
        {"2024-06-03T08:05:09Z ERROR crash", true},
        {"2024-06-03T08:05:09Z ERROR ::crash: x", true},
        {"2024-06-03T08:05:09Z ERROR crashes: x", false},
        {"2024-06-03T08:05:09Z ERROR host: crash", false},
        {"2024-06-03T08:05:09Z ERROR xcrash: x", false},
        {"crash: only two", false},
        {"", false},
    };
    for (const auto& [line, crash] : cases)
        EXPECT_EQ(KavriReportFacts::isCrash(line), crash) << line;
}

TEST(KavriReportFactsTest, FactsKeepOrderAndSplitCrashes) {
    const std::vector<std::string> lines = {
        "2024-06-03T08:00:00Z INFO host: started", "2024-06-03T08:00:01Z ERROR crash: signal 11",
        "2024-06-03T08:00:02Z INFO models: loaded",
        "2024-06-03T08:00:03Z ERROR kavri-cloud/crash: hang of 2 s"};
    // The System is given, so the expected object does not depend on the computer that runs the
    // test.
    const Json facts = KavriReportFacts::facts(
        lines, {"linux aarch64", "Debian GNU/Linux 12, Linux 6.1", "Mac mini"});
    const Json expected = Json{{"platform", "linux aarch64"},
                               {"os", "Debian GNU/Linux 12, Linux 6.1"},
                               {"deviceClass", "computer, Mac mini"},
                               {"log", Json::array({lines[0], lines[2]})},
                               {"crashes", Json::array({lines[1], lines[3]})}};
    EXPECT_EQ(facts.dump(), expected.dump());  // the order of the keys as well
    // With no device model the class is "computer, linux", even for an empty line list.
    EXPECT_EQ(KavriReportFacts::facts({}, {"linux x86_64", "os", std::nullopt})["deviceClass"],
              "computer, linux");
}

TEST(KavriReportFactsTest, ThisComputersFacts) {
    const Json facts = KavriReportFacts::facts({});
    // rfind from position 0 looks only at the start, so these check prefixes: the platform must
    // begin "linux " and the class "computer, ".
    EXPECT_EQ(facts["platform"].get<std::string>().rfind("linux ", 0), 0u);
    EXPECT_EQ(facts["deviceClass"].get<std::string>().rfind("computer, ", 0), 0u);
    EXPECT_EQ(facts.size(), 5u);
}

}  // namespace
}  // namespace kavri
