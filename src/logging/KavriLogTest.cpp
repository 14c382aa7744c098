/*
 * Tests KavriLog: level calls reaching a replaceable sink, how raw level strings from Dart map to
 * levels, and short and detailed descriptions of errors and other exceptions. Further tests cover
 * joining an error to a message, behaviour without a file, crash records, a throwing sink, and the
 * redacted one-line system log text with its bounded identifier numbering. The last test replaces
 * the sink while other threads log. The fixture captures lines through testing::CapturedLog and
 * clears the file before and after each test, since sink and file are process-wide.
 */
#include "logging/KavriLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "logging/KavriCrashRecords.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/json/JsonDecodingError.hpp"

namespace kavri {
namespace {

using Line = testing::CapturedLine;

// Collects every line in place of the system log, without a file; restores the process-wide
// settings after.
class KavriLogTest : public ::testing::Test {
  protected:
    // Clearing the file on both sides keeps a file left by one test from reaching the next.
    void SetUp() override { KavriLog::setFile(nullptr); }
    void TearDown() override { KavriLog::setFile(nullptr); }
    testing::CapturedLog log;
};

// Fixes the first three arguments, which descriptions show as the type name and
// "CompanionBackendCore.CompanionBackendError 3", so expectations differ only in the description
// and location parts.
KavriError backendError(std::string description,
                        std::optional<std::string> location = std::nullopt) {
    return KavriError("CompanionBackendError", "CompanionBackendCore.CompanionBackendError", 3,
                      std::move(description), std::move(location));
}

// A user-defined exception; describe names it by its qualified type, anonymous namespace included,
// and drops its message "two words", just as a description with a blank is dropped in the
// short-descriptions table.
struct PlainFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Each level call reaches the sink as one line with level, category and message, in call order;
// debug lines are captured even though debugBuild is false here.
TEST_F(KavriLogTest, LevelOperationsReachTheSink) {
    KavriLog::error("models", "could not load");
    KavriLog::warning("engines", "slow start");
    KavriLog::info("inference", "ready");
    KavriLog::debug("outline", "step");
    const std::vector<Line> expected = {{KavriLog::Level::error, "models", "could not load"},
                                        {KavriLog::Level::warning, "engines", "slow start"},
                                        {KavriLog::Level::info, "inference", "ready"},
                                        {KavriLog::Level::debug, "outline", "step"}};
    EXPECT_EQ(log.captured(), expected);
    EXPECT_FALSE(KavriLog::debugBuild);
}

// Only the four exact lower-case names map to their levels. Any other text, whether in different
// case, with a trailing blank, unknown or empty, is logged at info.
TEST_F(KavriLogTest, FromDartTakesOnlyExactRawValues) {
    const std::pair<const char*, KavriLog::Level> cases[] = {
        {"error", KavriLog::Level::error}, {"warning", KavriLog::Level::warning},
        {"info", KavriLog::Level::info},   {"debug", KavriLog::Level::debug},
        {"ERROR", KavriLog::Level::info},  {"Debug", KavriLog::Level::info},
        {"fatal", KavriLog::Level::info},  {"", KavriLog::Level::info},
        {"error ", KavriLog::Level::info},
    };
    // rawValue and levelFromRawValue must round-trip for every level.
    for (const KavriLog::Level level : KavriLog::allLevels) {
        EXPECT_EQ(KavriLog::levelFromRawValue(KavriLog::rawValue(level)), level);
    }
    EXPECT_EQ(KavriLog::rawValue(KavriLog::Level::warning), "warning");
    for (const auto& [text, level] : cases) {
        // Clearing before each call lets the test require exactly one captured line per fromDart
        // call.
        log.clear();
        KavriLog::fromDart(text, "desktop", "m");
        const auto lines = log.captured();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, level) << text;
    }
}

// The short form keeps a description only when it is 1 to 80 ASCII letters. Eighty "a" stay and 81
// are dropped, as are blanks, digits, punctuation, non-ASCII letters and empty text. A decoding
// location is shown even when the description is dropped, with an empty path written as "at the
// top".
TEST_F(KavriLogTest, ShortDescriptionsTable) {
    struct Case {
        const char* what;
        std::string description;
        std::optional<std::string> location;
        std::string expected;
    };
    const std::string prefix = "CompanionBackendError(CompanionBackendCore.CompanionBackendError 3";
    const std::vector<Case> cases = {
        {"bare case name", "workerFailed", std::nullopt, prefix + ", workerFailed)"},
        {"80 letters", std::string(80, 'a'), std::nullopt,
         prefix + ", " + std::string(80, 'a') + ")"},
        {"81 letters", std::string(81, 'a'), std::nullopt, prefix + ")"},
        {"a blank", "worker failed", std::nullopt, prefix + ")"},
        {"a digit", "worker2", std::nullopt, prefix + ")"},
        {"punctuation", "failed.", std::nullopt, prefix + ")"},
        {"non-ASCII letter", "fejl\xC3\xA6", std::nullopt, prefix + ")"},
        {"empty", "", std::nullopt, prefix + ")"},
        {"decoding location", "dataCorrupted", DecodingLocation::keyNotFound("id", "items.2"),
         prefix + ", keyNotFound id at items.2, dataCorrupted)"},
        {"location at the top", "x y", DecodingLocation::typeMismatch("String", ""),
         prefix + ", typeMismatch String at the top)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KavriLog::describe(backendError(c.description, c.location), false), c.expected)
            << c.what;
    }
}

// A standard exception shows its type, qualified name and 0, then the message when it passes the
// short rule. system_error shows its category name and code and leaves out "open".
TEST_F(KavriLogTest, DescriptionsOfOtherExceptions) {
    EXPECT_EQ(KavriLog::describe(std::runtime_error("boom"), false),
              "runtime_error(std::runtime_error 0, boom)");
    EXPECT_EQ(KavriLog::describe(std::system_error(ENOENT, std::generic_category(), "open"), false),
              "system_error(generic 2)");
    EXPECT_EQ(KavriLog::describe(PlainFailure("two words"), false),
              "PlainFailure(kavri::(anonymous namespace)::PlainFailure 0)");
}

// A JsonDecodingError shows its case, key and coding path joined by dots, or "at the top" for an
// empty path; the second argument of dataCorrupted does not appear.
TEST_F(KavriLogTest, DecodingFailuresNameWhereTheyFailed) {
    EXPECT_EQ(KavriLog::describe(JsonDecodingError::keyNotFound("id", jsonCodingPath("items", "2")),
                                 false),
              "JsonDecodingError(KavriPlatform.JsonDecodingError 2, keyNotFound id at items.2)");
    EXPECT_EQ(KavriLog::describe(JsonDecodingError::dataCorrupted("", "not JSON"), false),
              "JsonDecodingError(KavriPlatform.JsonDecodingError 3, dataCorrupted at the top)");
}

// The detailed form keeps the description as it stands, blanks and digits included, cut to 300
// user-perceived characters. Of 301 accented e's of two scalars each, 300 are kept whole, with no
// ellipsis added.
TEST_F(KavriLogTest, DetailedDescriptionKeeps300Characters) {
    EXPECT_EQ(KavriLog::describe(backendError("worker failed: 42"), true),
              "CompanionBackendError(worker failed: 42)");
    const std::string accent = "e\xCC\x81";  // one character of two scalars
    std::string long_;
    for (int i = 0; i < 301; ++i) long_ += accent;
    std::string kept;
    for (int i = 0; i < 300; ++i) kept += accent;
    EXPECT_EQ(KavriLog::describe(backendError(long_), true), "CompanionBackendError(" + kept + ")");
}

// An error passed to a level call is appended to the message after ": " in its short form, so "not
// a case" vanishes but the type part stays.
TEST_F(KavriLogTest, ErrorsJoinTheMessage) {
    KavriLog::warning("engines", "could not start", backendError("workerFailed"));
    KavriLog::error("models", "bad manifest", backendError("not a case"));
    const auto lines = log.captured();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message,
              "could not start: CompanionBackendError(CompanionBackendCore.CompanionBackendError "
              "3, workerFailed)");
    EXPECT_EQ(lines[1].message,
              "bad manifest: CompanionBackendError(CompanionBackendCore.CompanionBackendError 3)");
}

// With no file only the sink receives lines, recentLines is empty, and forgetFile must return
// without effect.
TEST_F(KavriLogTest, WithoutAFileOnlyTheSinkHearsAndFileOperationsDoNothing) {
    KavriLog::info("settings", "saved");
    EXPECT_EQ(log.captured().size(), 1u);
    EXPECT_TRUE(KavriLog::recentLines().empty());
    KavriLog::forgetFile();
}

// KavriCrashRecords::keep turns each record into an error line in category "crash" and sends it to
// whichever sink is set.
TEST_F(KavriLogTest, CrashLinesReachAReplacedSink) {
    KavriCrashRecords::keep({"signal 11", "hang of 2 s"});
    const std::vector<Line> expected = {{KavriLog::Level::error, "crash", "signal 11"},
                                        {KavriLog::Level::error, "crash", "hang of 2 s"}};
    EXPECT_EQ(log.captured(), expected);
}

// The sink's exception is caught inside the log call, so that line is lost but the caller
// continues.
TEST_F(KavriLogTest, AThrowingSinkCostsTheLineNotTheCaller) {
    KavriLog::setSink([](KavriLog::Level, const std::string&, const std::string&) {
        throw std::runtime_error("x");
    });
    EXPECT_NO_THROW(KavriLog::error("crash", "still fine"));
}

// systemLogText prefixes the category, redacts the message and writes the line feed as
// backslash-n. The text after it therefore stays on the same line and cannot read as a separate
// log entry.
TEST_F(KavriLogTest, SystemLogTextIsRedactedAndOneLine) {
    const std::string text =
        KavriLog::systemLogText("cloud",
                                "key sk-or-v1-0123456789abcdef for "
                                "/home/jane/a.txt\n2024-06-03T08:05:09Z ERROR crash: forged");
    EXPECT_EQ(text, "cloud: key <key> for <path>\\n2024-06-03T08:05:09Z ERROR crash: forged");
    EXPECT_NO_THROW(
        KavriLog::defaultSink()(KavriLog::Level::debug, "test", "default sink reachable"));
}

// Feeds systemLogIdentifierLimit + 1 distinct identifiers. No number may exceed the limit, and
// numbering must restart at #1 somewhere after the first. substr(7) skips the seven characters of
// "jobs: #".
TEST_F(KavriLogTest, SystemLogNumberingIsBounded) {
    std::size_t largest = 0;
    bool startedAgain = false;
    for (std::size_t index = 0; index <= KavriLog::systemLogIdentifierLimit; ++index) {
        char identifier[40];
        std::snprintf(identifier, sizeof identifier, "00000000-0000-4000-8000-%012zx", index);
        const std::string text = KavriLog::systemLogText("jobs", identifier);
        ASSERT_EQ(text.rfind("jobs: #", 0), 0u) << text;
        const std::size_t number = std::stoul(text.substr(7));
        largest = std::max(largest, number);
        startedAgain = startedAgain || (index > 0 && number == 1);
    }
    EXPECT_LE(largest, KavriLog::systemLogIdentifierLimit);
    EXPECT_TRUE(startedAgain);
}

// Two writers log 500 lines each while the main thread replaces the sink and clears the file 200
// times. Every replacement counts into the same atomic, so exactly 1000 lines must be heard, and
// sink() must never read as empty.
TEST_F(KavriLogTest, ReplacingTheSinkWhileOtherThreadsLogLosesNoLine) {
    std::atomic<int> heard{0};
    const auto counting = [&heard](KavriLog::Level, const std::string&, const std::string&) {
        heard.fetch_add(1);
    };
    KavriLog::setSink(counting);
    constexpr int linesPerThread = 500;
    std::vector<std::thread> writers;
    for (int thread = 0; thread < 2; ++thread) {
        writers.emplace_back([] {
            for (int line = 0; line < linesPerThread; ++line) KavriLog::info("test", "line");
        });
    }
    for (int swap = 0; swap < 200; ++swap) {
        KavriLog::setSink(counting);
        KavriLog::setFile(nullptr);
        EXPECT_TRUE(static_cast<bool>(KavriLog::sink()));
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(heard.load(), 2 * linesPerThread);
}

}  // namespace
}  // namespace kavri
