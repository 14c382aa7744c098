/*
 * Tests the window channel through a fixture that hands answer a fake login item, a fixed folder
 * and a problem log that completes at once, recording the order of close, quit, forget and reply
 * in one list. A table fixes each method's answer and side steps. A second test fixes how log
 * lines fall back, and a third builds a zoneinfo tree in a scratch folder to check the order of
 * the time-zone sources.
 */
#include "channels/desktop/DesktopWindowChannel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "logging/testing/CapturedLog.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::desktopwindowchanneltest {
namespace {

using Answer = DesktopChannelAnswer;

// A login item held in memory. change records each enable or disable before it may throw, so a
// failed attempt still shows in steps while enabled keeps its old value.
struct FakeAutostart : DesktopRunnerAutostart {
    bool enabled = false;
    bool fails = false;
    bool opens = false;
    std::vector<std::string> steps;
    bool isEnabled() const override { return enabled; }
    void enable() override { change(true); }
    void disable() override { change(false); }
    bool openSettings() override { return opens; }
    void change(bool on) {
        steps.push_back(on ? "enable" : "disable");
        if (fails) throw std::runtime_error("no login item");
        enabled = on;
    }
};

class DesktopWindowChannelTest : public ::testing::Test {
  protected:
    // Collects every reply in the order given. The reply's reference to answers stays valid
    // because the fake problem log completes before answer returns.
    std::vector<Answer> answer(const std::string& method, const std::optional<Json>& arguments) {
        std::vector<Answer> answers;
        DesktopWindowChannel::answer(
            method, arguments, autostart, [this] { return folder; }, logs,
            [this] { steps.push_back("close"); }, [this] { steps.push_back("quit"); },
            [&](Answer value) {
                steps.push_back("reply");
                answers.push_back(value);
            });
        return answers;
    }

    testing::CapturedLog log;
    FakeAutostart autostart;
    std::optional<std::filesystem::path> folder = "/home/p/.local/share/kavri";
    std::vector<std::string> steps;
    // lines answers at once with one fixed line. forget records its step in the same list as
    // close, quit and reply, so their order can be checked.
    DesktopProblemLog logs{[](auto done) { done({"first line"}); },
                           [this](auto done) {
                               steps.push_back("forget");
                               done();
                           }};
};

TEST_F(DesktopWindowChannelTest, Methods) {
    const auto null = Answer::result(Json(nullptr));
    const auto off = Answer::result(Json("notRegistered"));
    const auto loginItem =
        Answer::failure(DesktopChannelError("loginItem", "The login item did not change."));
    struct Row {
        std::string method;
        std::optional<Json> arguments;
        bool enabled;  // before the call
        bool fails;
        std::optional<Answer> answer;
        std::vector<std::string> steps;
        std::vector<std::string> autostartSteps;
    };
    // Each row names the method, its arguments, the login item's state and whether changing it
    // fails, the one answer expected, the order of recorded steps and the login item's own steps.
    // A status shown as "enabled" or "notRegistered" is the one read after the call.
    const std::vector<Row> rows = {
        {"close", {}, false, false, null, {"close", "reply"}, {}},
        {"quit", {}, false, false, null, {"reply", "quit"}, {}},
        {"forgetProblemLog", {}, false, false, null, {"forget", "reply"}, {}},
        {"startsWithComputer", {}, true, false, Answer::result(Json("enabled")), {"reply"}, {}},
        {"startsWithComputer",
         {},
         false,
         false,
         Answer::result(Json("notRegistered")),
         {"reply"},
         {}},
        {"setStartsWithComputer",
         Json(true),
         false,
         false,
         Answer::result(Json("enabled")),
         {"reply"},
         {"enable"}},
        {"setStartsWithComputer",
         Json(false),
         true,
         false,
         Answer::result(Json("notRegistered")),
         {"reply"},
         {"disable"}},
        // Anything but true turns the login item off; the other methods ignore their arguments.
        {"setStartsWithComputer", Json("yes"), true, false, off, {"reply"}, {"disable"}},
        {"setStartsWithComputer", {}, true, false, off, {"reply"}, {"disable"}},
        {"setStartsWithComputer", Json(nullptr), true, false, off, {"reply"}, {"disable"}},
        {"setStartsWithComputer", Json(1), true, false, off, {"reply"}, {"disable"}},
        {"quit", Json(5), false, false, null, {"reply", "quit"}, {}},
        {"close", Json::object(), false, false, null, {"close", "reply"}, {}},
        {"forgetProblemLog", Json(false), false, false, null, {"forget", "reply"}, {}},
        {"startsWithComputer",
         Json::array({1}),
         true,
         false,
         Answer::result(Json("enabled")),
         {"reply"},
         {}},
        {"setStartsWithComputer", Json(true), false, true, loginItem, {"reply"}, {"enable"}},
        {"preferencesFolder",
         {},
         false,
         false,
         Answer::result(Json("/home/p/.local/share/kavri")),
         {"reply"},
         {}},
        {"openLoginItemsSettings",
         {},
         false,
         false,
         Answer::failure(DesktopChannelError("loginItem", "The settings did not open.")),
         {"reply"},
         {}},
        {"resize", {}, false, false, Answer::notImplemented(), {"reply"}, {}},
    };
    for (const auto& row : rows) {
        // A fresh fake for each row, so steps from one row do not carry into the next.
        autostart = FakeAutostart();
        autostart.enabled = row.enabled;
        autostart.fails = row.fails;
        steps.clear();
        // Each row expects exactly one reply, and *row.answer relies on every row giving an
        // answer.
        EXPECT_EQ(answer(row.method, row.arguments), std::vector<Answer>{*row.answer})
            << row.method;
        EXPECT_EQ(steps, row.steps) << row.method;
        EXPECT_EQ(autostart.steps, row.autostartSteps) << row.method;
    }

    // With opens set, the settings call answers null instead of the loginItem failure the table
    // expects.
    autostart.opens = true;
    EXPECT_EQ(answer("openLoginItemsSettings", {}), std::vector<Answer>{null});
    // Without a folder, the method fails with preferences_folder_unknown.
    folder.reset();
    EXPECT_EQ(answer("preferencesFolder", {}),
              std::vector<Answer>{Answer::failure(DesktopChannelError(
                  "preferences_folder_unknown", "The app's folder is not known."))});
    auto facts = answer("problemReportFacts", {});
    ASSERT_EQ(facts.size(), 1u);
    // Only the shape is checked: the facts come from KavriReportFacts over the single fake line.
    ASSERT_TRUE(facts[0].value());
    EXPECT_TRUE(facts[0].value()->is_object());
    // The zone comes from the running system, so the test only checks that it is text.
    auto zone = answer("systemTimeZone", {});
    ASSERT_EQ(zone.size(), 1u);
    EXPECT_TRUE(zone[0].value() && zone[0].value()->is_string());
}

TEST_F(DesktopWindowChannelTest, LogLinesFromTheInterface) {
    // Arguments that are no map count as the empty one, and a field that is no text as absent.
    for (const auto& arguments :
         {std::optional<Json>(Json::object({{"message", "hello"}})),
          std::optional<Json>(
              Json::object({{"level", "error"}, {"area", "ui"}, {"message", "broken"}})),
          std::optional<Json>(
              Json::object({{"level", 3}, {"area", Json::array()}, {"message", "odd"}})),
          std::optional<Json>(Json::object({{"area", "ui"}, {"message", Json::object()}})),
          std::optional<Json>(5), std::optional<Json>("text"), std::optional<Json>(nullptr),
          std::optional<Json>()}) {
        EXPECT_EQ(answer("log", arguments), std::vector<Answer>{Answer::result(Json(nullptr))})
            << (arguments ? arguments->dump() : "none");
    }
    // Each line is the area, ": " and the message. The level 3 and the array area fall back to
    // "info" and "app", the map message falls back to "", and the four arguments that are no map
    // give "app" with no message.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"app: hello", "ui: broken", "app: odd",
                                                     "ui: ", "app: ", "app: ", "app: ", "app: "}));
    EXPECT_EQ(log.messages(KavriLog::Level::error), std::vector<std::string>{"broken"});
    // Seven of the eight calls log at info, the fallback level; only the "error" row differs.
    EXPECT_EQ(log.messages(KavriLog::Level::info).size(), 7u);
}

TEST(DesktopWindowChannelTimeZoneTest, SourcesInOrder) {
    testing::ScratchFolder scratch;
    // The zoneinfo tree lies inside the scratch folder, so the test does not depend on the
    // machine's own zone files.
    const auto zoneinfo = scratch / "usr/share/zoneinfo";
    std::filesystem::create_directories(zoneinfo / "Europe");
    std::filesystem::create_directories(zoneinfo / "America/Argentina");
    for (auto name : {"Europe/Copenhagen", "America/Argentina/Salta", "UTC", "Europe/Oslo"})
        AtomicFileWriter::createNew(zoneinfo / name, "TZif", false);
    AtomicFileWriter::createNew(scratch / "timezone", "Europe/Oslo\n", false);
    // The link's target is absolute and holds "zoneinfo/", so the link source cuts it to
    // "America/Argentina/Salta".
    std::filesystem::create_symlink(zoneinfo / "America/Argentina/Salta", scratch / "localtime");

    DesktopWindowChannel::TimeZoneSources sources;
    sources.timezoneFile = scratch / "timezone";
    sources.localtime = scratch / "localtime";
    sources.zoneinfo = zoneinfo;
    struct Row {
        std::optional<std::string> tz;
        bool withFile;
        bool withLink;
        std::string zone;
    };
    // The third row's path lies outside the scratch folder; only its part after "zoneinfo/" is
    // checked, against sources.zoneinfo. A POSIX rule, a path with "..", a zone with no file and
    // an empty TZ all fall through to the file's "Europe/Oslo".
    const std::vector<Row> rows = {
        {"Europe/Copenhagen", true, true, "Europe/Copenhagen"},
        {":Europe/Copenhagen", true, true, "Europe/Copenhagen"},
        {":/usr/share/zoneinfo/Europe/Copenhagen", true, true, "Europe/Copenhagen"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", true, true, "Europe/Oslo"},
        {"../../etc/passwd", true, true, "Europe/Oslo"},
        {"Mars/Olympus", true, true, "Europe/Oslo"},
        {"", true, true, "Europe/Oslo"},
        {{}, true, true, "Europe/Oslo"},
        {{}, false, true, "America/Argentina/Salta"},
        {{}, false, false, "UTC"},
    };
    for (const auto& row : rows) {
        sources.tz = row.tz;
        // The scratch "missing" path does not exist, so that source gives no zone.
        sources.timezoneFile = row.withFile ? scratch / "timezone" : scratch / "missing";
        sources.localtime = row.withLink ? scratch / "localtime" : scratch / "missing";
        EXPECT_EQ(DesktopWindowChannel::systemTimeZone(sources), row.zone) << row.tz.value_or("-");
    }
}

}  // namespace
}  // namespace kavri::desktopwindowchanneltest
