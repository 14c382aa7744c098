/*
 * Checks the crash-record lines against a fixture file and against payloads built by the frame,
 * crashWithFrames and hangOf helpers. The tests cover the format of the numbers part, which hang
 * durations are accepted, which frames are picked along the first-child chain, which stack is
 * chosen, the rejection of non-object payloads, and the per-delivery cap observed through a
 * captured log.
 */
#include "logging/KavriCrashRecords.hpp"
#include "platform/testing/TestData.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "logging/KavriLog.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/json/Json.hpp"

namespace kavri {
namespace {

std::string fixture(const std::string& name) {
    return testing::testDataBytes("metrickit/" + name);
}

// The offset is a Json value, so tests can pass negative numbers, text or the uint64 maximum.
Json frame(const std::string& binary, Json offset, Json subFrames = Json::array()) {
    return Json{{"binaryName", binary},
                {"offsetIntoBinaryTextSegment", std::move(offset)},
                {"subFrames", std::move(subFrames)}};
}

// A payload with one crash whose only call stack holds the given root frames.
std::string crashWithFrames(Json rootFrames, Json meta = Json{{"signal", 11}}) {
    // Setting threadAttributed to true makes this the stack that framesText picks.
    Json stack{{"threadAttributed", true}, {"callStackRootFrames", std::move(rootFrames)}};
    Json crash{{"diagnosticMetaData", std::move(meta)},
               {"callStackTree", Json{{"callStacks", Json::array({stack})}}}};
    return Json{{"crashDiagnostics", Json::array({crash})}}.dump();
}

// Takes any Json value, so non-string durations can be tested as well.
std::string hangOf(Json duration) {
    Json hang{{"diagnosticMetaData", Json{{"hangDuration", std::move(duration)}}}};
    return Json{{"hangDiagnostics", Json::array({hang})}}.dump();
}

TEST(KavriCrashRecordsTest, PayloadFixtureGivesCrashesBeforeHangs) {
    const std::vector<std::string> expected = {
        "exception type 1, code 0, signal 11; frames kavri-transport@0x0 KavriBackendCore@0xbee",
        "signal 6",                                          // a code given as text is ignored
        "hang of 2.75 sec; frames kavri-transport@0x12345",  // the attributed stack, first children
                                                             // only
    };
    EXPECT_EQ(KavriCrashRecords::lines(fixture("two-crashes-one-hang.json"), "kavri-transport"),
              expected);
}

TEST(KavriCrashRecordsTest, NumbersTable) {
    struct Case {
        const char* what;
        Json meta;
        std::string expected;
    };
    // Every case passes an empty frame list, so each line is the numbers part alone.
    // 18446744073709551615 exceeds the int64 range and 6.5 is fractional, so both count as
    // missing.
    const std::vector<Case> cases = {
        {"signal only", Json{{"signal", 11}}, "signal 11"},
        {"all three in order", Json{{"signal", 11}, {"exceptionCode", -3}, {"exceptionType", 1}},
         "exception type 1, code -3, signal 11"},
        {"none", Json::object(), "no code"},
        {"text is no number", Json{{"signal", "11"}}, "no code"},
        {"whole float", Json{{"signal", 6.0}}, "signal 6"},
        {"fraction", Json{{"signal", 6.5}}, "no code"},
        {"past the signed range", Json{{"exceptionCode", 18446744073709551615ull}}, "no code"},
        {"metadata not an object", Json::array({1}), "no code"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KavriCrashRecords::lines(crashWithFrames(Json::array(), c.meta), std::nullopt),
                  std::vector<std::string>{c.expected})
            << c.what;
    }
}

// "1.5 long sec" has three words, "1.5 s2" has a digit in its unit, and 2.5 is not a string, so
// each of these gives an unknown length.
TEST(KavriCrashRecordsTest, HangDurationsTable) {
    const std::pair<Json, std::string> cases[] = {
        {"1.5 sec", "hang of 1.5 sec"},
        {"  2   s ", "hang of   2   s "},  // used unchanged
        {"3 s\xC3\xA6k", "hang of 3 s\xC3\xA6k"},
        {"1.5 long sec", "hang of unknown length"},
        {"1.5 s2", "hang of unknown length"},
        {"1,5 sec", "hang of unknown length"},
        {"sec", "hang of unknown length"},
        {2.5, "hang of unknown length"},
    };
    for (const auto& [duration, expected] : cases) {
        EXPECT_EQ(KavriCrashRecords::lines(hangOf(duration), std::nullopt),
                  std::vector<std::string>{expected})
            << duration.dump();
    }
}

TEST(KavriCrashRecordsTest, ListsOnlyTheProgramsOwnFrames) {
    // The first-child chain, from the root: a foreign libsystem_c frame (skipped), App at 0
    // (listed), my-tool at 255 (listed only when the executable is my-tool), NotOurs (skipped),
    // my-tool at -1 (skipped as negative) and my-tool at "16" (skipped as text).
    const Json chain = Json::array(
        {frame("libsystem_c.dylib", 5,
               Json::array({frame(
                   "App", 0,
                   Json::array({frame(
                       "my-tool", 255,
                       Json::array({frame(
                           "NotOurs", 1,
                           Json::array({frame("my-tool", -1,
                                              Json::array({frame("my-tool", "16")}))}))}))}))}))});
    EXPECT_EQ(KavriCrashRecords::lines(crashWithFrames(chain), "my-tool"),
              std::vector<std::string>{"signal 11; frames App@0x0 my-tool@0xff"});
    EXPECT_EQ(KavriCrashRecords::lines(crashWithFrames(chain), std::nullopt),
              std::vector<std::string>{"signal 11; frames App@0x0"});

    Json deep = Json::array();
    // The nesting is built from the inside out, so offsets run from 0 at the root to 39; only the
    // first 16, 0x0 to 0xf, are listed.
    for (int i = 39; i >= 0; --i) deep = Json::array({frame("kavri", i, deep)});
    const auto lines = KavriCrashRecords::lines(crashWithFrames(deep), std::nullopt);
    std::string expected = "signal 11; frames";
    for (int i = 0; i < 16; ++i) expected += " kavri@0x" + std::string(1, "0123456789abcdef"[i]);
    EXPECT_EQ(lines, std::vector<std::string>{expected});

    // The uint64 maximum prints as sixteen 'f' digits, the longest output hex can give.
    const auto largest = KavriCrashRecords::lines(
        crashWithFrames(Json::array({frame("kavri", 18446744073709551615ull)})), std::nullopt);
    EXPECT_EQ(largest, std::vector<std::string>{"signal 11; frames kavri@0xffffffffffffffff"});
}

TEST(KavriCrashRecordsTest, WithoutAnAttributedStackTheFirstStackCounts) {
    // The second stack's threadAttributed is a string, not a boolean, so the first stack is used;
    // the crash has no metadata, which gives "no code".
    Json first{{"callStackRootFrames", Json::array({frame("kavri", 1)})}};
    Json second{{"threadAttributed", "yes"},
                {"callStackRootFrames", Json::array({frame("kavri", 2)})}};
    Json crash{{"callStackTree", Json{{"callStacks", Json::array({first, second})}}}};
    const std::string payload = Json{{"crashDiagnostics", Json::array({crash})}}.dump();
    EXPECT_EQ(KavriCrashRecords::lines(payload, std::nullopt),
              std::vector<std::string>{"no code; frames kavri@0x1"});
}

TEST(KavriCrashRecordsTest, BytesThatAreNoJsonObjectGiveNoLines) {
    // A 100000-deep nested array must give no lines and no failure.
    std::string nested(100000, '[');
    nested += std::string(100000, ']');
    // Each payload here should give no lines, including an object whose string holds a byte that
    // is invalid in UTF-8.
    for (const std::string& payload :
         {std::string("not json"), std::string(""), std::string("[1,2]"),
          std::string("{\"crashDiagnostics\": 5}"), std::string("{\"a\":\"\xFF\"}"), nested}) {
        EXPECT_TRUE(KavriCrashRecords::lines(payload, std::nullopt).empty())
            << payload.substr(0, 40);
    }
}

TEST(KavriCrashRecordsTest, ADeliveryKeepsAtMostEightLines) {
    testing::CapturedLog log;
    Json crashes = Json::array();
    for (int i = 0; i < 6; ++i)
        crashes.push_back(Json{{"diagnosticMetaData", Json{{"signal", i}}}});
    const std::string payload = Json{{"crashDiagnostics", crashes}}.dump();
    // Calling install twice checks that the second call leaves the receiver in place. didReceive
    // runs on a separate instance because it reads no receiver state.
    KavriMetricKitCrashes::install();
    KavriMetricKitCrashes::install();
    EXPECT_TRUE(KavriMetricKitCrashes::isInstalled());
    // Two copies of a six-crash payload plus one unparseable payload give 12 lines. keep logs the
    // first 8, so signals 0 to 5 appear and then 0 and 1.
    KavriMetricKitCrashes().didReceive({payload, "garbage", payload});
    std::vector<std::string> logged;
    for (const auto& line : log.captured()) {
        EXPECT_EQ(line.level, KavriLog::Level::error);
        EXPECT_EQ(line.area, "crash");
        logged.push_back(line.message);
    }
    const std::vector<std::string> expected = {"signal 0", "signal 1", "signal 2", "signal 3",
                                               "signal 4", "signal 5", "signal 0", "signal 1"};
    EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace kavri
