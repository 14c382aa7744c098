/*
 * Tests the three parts of the error-line collector: the static filter with its colour stripping
 * and character cut, the keeping of only the latest error lines, and the single warning logged
 * when a run ends with a non-zero status. Each test feeds fixed lines and compares the exact text
 * kept or logged.
 */
#include "inference/runtime/ProgramErrorLines.hpp"

#include <gtest/gtest.h>

#include "logging/testing/CapturedLog.hpp"

namespace kavri {
namespace {

using testing::CapturedLog;

TEST(ProgramErrorLinesTest, ErrorLineTable) {
    // The line carries the ONNX Runtime error marker and is all ASCII, so cutting it to 300
    // user-perceived characters keeps exactly its first 300 bytes.
    const std::string onnxError = "2026 [E:onnxruntime:, session.cc:1] " + std::string(1000, 'x');
    // Each "e\u0301" is one user-perceived character of three bytes.
    std::string accented;
    // 301 such characters make 903 bytes; after the 16-character prefix "kavri-parakeet: " only
    // 284 fit, so 852 bytes are kept and no base letter is split from its mark.
    for (int i = 0; i < 301; ++i) accented += "e\xCC\x81";
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    // The cases show that a colour sequence without digits is stripped too, that a marker split by
    // colour codes is found once they are gone, that an ONNX marker may follow other text, and
    // that a program prefix must begin the line and be followed by a blank.
    const Case cases[] = {
        {"\x1B[1;31mkavri-parakeet: \x1B[0mno model\x1B[m", "kavri-parakeet: no model"},
        {"kavri-speaker-embed: bad wav", "kavri-speaker-embed: bad wav"},
        {"x [F:onnxruntime, fatal", "x [F:onnxruntime, fatal"},
        {"\x1B[33m[E:onnx\x1B[0mruntime", "[E:onnxruntime"},
        {"[W:onnxruntime:, warning only", std::nullopt},
        {"plain warning", std::nullopt},
        {" kavri-parakeet: not at the start", std::nullopt},
        {"kavri-parakeet:no blank", std::nullopt},
        // Not colour sequences: they stay in the line.
        {"kavri-parakeet: \x1B[1xm \x1B[12", "kavri-parakeet: \x1B[1xm \x1B[12"},
        {onnxError, onnxError.substr(0, 300)},
        {"kavri-parakeet: " + accented, "kavri-parakeet: " + accented.substr(0, 3 * (300 - 16))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgramErrorLines::errorLine(c.line), c.expected) << c.line;
    }
}

TEST(ProgramErrorLinesTest, KeepsTheLastFiveErrorLines) {
    ProgramErrorLines lines;
    for (int i = 1; i <= 7; ++i) {
        lines.hear("kavri-parakeet: line " + std::to_string(i));
        lines.hear("noise");
    }
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"kavri-parakeet: line 3", "kavri-parakeet: line 4",
                                        "kavri-parakeet: line 5", "kavri-parakeet: line 6",
                                        "kavri-parakeet: line 7"}));
}

// A status of 0 logs nothing even when crashed is set; a non-zero status logs one warning, whose
// wording depends on crashed and on whether any lines were kept, joined by " | ".
TEST(ProgramErrorLinesTest, LogsOnlyANonZeroStatus) {
    ProgramErrorLines none;
    ProgramErrorLines two;
    two.hear("kavri-parakeet: first");
    two.hear("[E:onnxruntime second");
    // The outcome's status and crash flag (a case holding a whole outcome, with its empty
    // standard output, draws GCC 12's false -Wmaybe-uninitialized at -O3).
    struct Case {
        const ProgramErrorLines* lines;
        std::int32_t status;
        bool crashed;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {&two, 0, false, {}},
        {&two, 0, true, {}},
        {&none, 1, false, {"sherpa ended with code 1; it wrote no error line"}},
        {&two,
         11,
         true,
         {"sherpa ended on a fault, code 11; its error lines: kavri-parakeet: first | "
          "[E:onnxruntime second"}},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so each case's messages are checked alone.
        CapturedLog log;
        c.lines->log("sherpa", RuntimeProcessOutcome{c.status, "", c.crashed});
        EXPECT_EQ(log.messages(KavriLog::Level::warning), c.logged);
        // The count over all levels shows that no line other than the expected warning was logged.
        EXPECT_EQ(log.lines().size(), c.logged.size());
        if (!c.logged.empty()) {
            EXPECT_EQ(log.captured()[0].area, "inference");
        }
    }
}

}  // namespace
}  // namespace kavri
