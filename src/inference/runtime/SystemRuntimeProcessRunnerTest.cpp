/*
 * Drives the runner against a real child program, started by the POSIX starter, whose behaviour
 * each test scripts in a steps file passed as its only argument. Tests watch the program from
 * outside through the pid record and the process state in /proc. They drive the job token from
 * inside the line actions and from helper threads, and read the log messages to see when the
 * runner has reached a pause, hold or unload. Each test gets fresh scratch and workspace folders,
 * a fresh pid record and a fresh token from the fixture.
 */
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::systemruntimeprocessrunnertest {
namespace {

using std::chrono::steady_clock;
using testing::CapturedLog;
using testing::ScratchFolder;

// Upper bound on every poll in eventually, so a runner that never reaches the awaited state fails
// the test instead of hanging it.
constexpr auto hangBound = std::chrono::seconds(30);
// File name of the program run by every test; the runner's log lines and capture file names begin
// with it, so expectations build on it.
const std::string name = "kavri-test-engine";

// The state letter of /proc/<pid>/stat ("R", "S", "T", ...).
char stateOf(ProcessID pid) {
    // When the process is gone and reaped the file cannot be opened, text stays empty and '?' is
    // returned, which tests use as "ended".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is searched because the command name in parentheses may itself hold spaces or
    // parentheses; the state letter sits two characters after it.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Polls until condition holds; false after the hang bound.
template <typename Condition>
bool eventually(Condition condition) {
    // Polls every 5 ms; the condition is checked once more before the bound is tested, so a
    // condition already true returns at once.
    const auto deadline = steady_clock::now() + hangBound;
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SystemRuntimeProcessRunnerTest : public ::testing::Test {
  protected:
    struct Heard {
        std::vector<std::string> errors, outputs;
    };

    // heldUnload defaults to 60 s so ordinary pauses never unload; suspends false gives a starter
    // that does not suspend, and capture switches on capture records.
    SystemRuntimeProcessRunner runner(double heldUnload = 60, bool suspends = true,
                                      std::optional<std::filesystem::path> capture = std::nullopt) {
        PosixRuntimeProcessStarter::Settings settings;
        settings.suspends = suspends;
        // At the test's own priority: at the lowest, a busy machine (CI, other tests) starves
        // the program past the limits (the priority itself is the starter's test).
        settings.qualityOfService = RuntimeQualityOfService::userInitiated;
        // The scratch folder is the workspace root, and KAVRI_TEST=1 is the device environment
        // that the last test looks for; the empty capture revision leaves the runner's default in
        // place.
        return SystemRuntimeProcessRunner(
            children, std::nullopt, std::make_shared<PosixRuntimeProcessStarter>(settings),
            scratch.path(), {{"KAVRI_TEST", "1"}}, std::move(capture), {}, heldUnload);
    }

    std::filesystem::path scenario(const std::string& steps) {
        // The counter gives each call its own file, so several runs in one test never overwrite
        // each other's steps.
        const auto file = scratch / ("scenario-" + std::to_string(++scenarios));
        std::ofstream(file) << steps;
        return file;
    }

    // Runs the stand-in program on steps; the error action also calls onError for each line.
    RuntimeProcessOutcome run(SystemRuntimeProcessRunner& runner, const std::string& steps,
                              double limit = 30,
                              std::function<void(const std::string&)> onError = {}) {
        // The line actions capture the fixture by reference and run while run is still on the
        // stack, so heard and onError are only touched during the run.
        return runner.run(
            ownProgramFolder() / name, {scenario(steps).native()}, workspace.path(), token, limit,
            [&](const std::string& line) {
                heard.errors.push_back(line);
                if (onError) onError(line);
            },
            [&](const std::string& line) { heard.outputs.push_back(line); });
    }

    ProcessID runningPid() const {
        const auto pids = children.pids();
        // Zero when the record holds none or several entries, which EXPECT_NE(pid, 0) then
        // reports.
        return pids.size() == 1 ? pids[0] : 0;
    }

    ScratchFolder scratch;
    ScratchFolder workspace;
    // The pid record keeps its entries in a file in the scratch folder; the runner is handed it by
    // reference, so it must outlive every runner made here.
    RuntimeChildren children{scratch / "children.txt"};
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    Heard heard;
    int scenarios = 0;
};

TEST_F(SystemRuntimeProcessRunnerTest, StatusAndCrash) {
    struct Case {
        std::string steps;
        std::int32_t status;
        bool crashed;
    };
    const Case cases[] = {
        {"exit 3", 3, false},
        {"raise SEGV", 11, true},
        {"error boom\nexit 1", 1, false},
        {"print one\nprint two", 0, false},
    };
    auto plain = runner();
    for (const auto& c : cases) {
        // A raised SEGV yields status 11 with crashed set, while an error line followed by exit 1
        // yields 1 and is not a crash.
        const auto outcome = run(plain, c.steps);
        EXPECT_EQ(outcome.status, c.status) << c.steps;
        EXPECT_EQ(outcome.crashed, c.crashed) << c.steps;
    }
    // Printed lines come back as standard output, each ending in a newline.
    EXPECT_EQ(run(plain, "print one\nprint two").standardOutput, "one\ntwo\n");
    EXPECT_TRUE(children.pids().empty());
}

TEST_F(SystemRuntimeProcessRunnerTest, LinesReachTheActions) {
    const std::string longError(1024, 'a'), longOutput(65'536, 'a');
    struct Case {
        std::string steps;
        std::vector<std::string> errors, outputs;
    };
    // From the expectations: a 1024-byte error line arrives whole while a 1025-byte one is
    // dropped, yet the next line still arrives; output lines are allowed 65536 bytes on the same
    // terms. An unterminated last output line still reaches its action, but an unterminated error
    // fragment does not. Two bare newlines give two empty lines.
    const Case cases[] = {
        {"err-hex 6162630d0a", {"abc"}, {}},
        {"err-hex 610d0d0a", {"a\r"}, {}},
        {"err-fill 1024\nerr-hex 0a", {longError}, {}},
        {"err-fill 1025\nerr-hex 0a\nerror next", {"next"}, {}},
        {"out-fill 65536\nout-hex 0a", {}, {longOutput}},
        {"out-fill 65537\nout-hex 0a\nprint next", {}, {"next"}},
        {"out-hex 6c617374\nerr-hex 6c617374", {}, {"last"}},
        {"out-hex 61ff62c30a\nerr-hex e282",
         {},
         {"a\xEF\xBF\xBD"
          "b\xEF\xBF\xBD"}},
        {"err-hex 0a0a\nprint x", {"", ""}, {"x"}},
    };
    auto plain = runner();
    for (const auto& c : cases) {
        // Reset per case so each expectation sees only that case's lines.
        heard = {};
        run(plain, c.steps);
        EXPECT_EQ(heard.errors, c.errors) << c.steps;
        EXPECT_EQ(heard.outputs, c.outputs) << c.steps;
    }
}

TEST_F(SystemRuntimeProcessRunnerTest, StandardOutputIsCapped) {
    auto plain = runner();
    const auto limit = RuntimeProcessOutcome::standardOutputLimit;
    // Exactly the limit is kept whole; one byte more makes run throw, and the pid record is still
    // emptied.
    EXPECT_EQ(run(plain, "out-fill " + std::to_string(limit)).standardOutput.size(), limit);
    EXPECT_THROW(run(plain, "out-fill " + std::to_string(limit + 1)), PrivateBetaOperationError);
    EXPECT_TRUE(children.pids().empty());
}

TEST_F(SystemRuntimeProcessRunnerTest, ThePidRecordHoldsTheProgramWhileItRuns) {
    auto plain = runner();
    std::vector<ProcessID> during;
    // The error action runs while the program is alive, so the snapshot taken there holds exactly
    // its one entry.
    run(plain, "error ready\nexit 0", 30, [&](const std::string&) { during = children.pids(); });
    ASSERT_EQ(during.size(), 1U);
    EXPECT_TRUE(children.pids().empty());
}

TEST_F(SystemRuntimeProcessRunnerTest, CancelBeforeTheStartStartsNothing) {
    auto plain = runner();
    token->cancel();
    // The report step would create the file; its absence shows the program was never started.
    EXPECT_THROW(run(plain, "report " + (scratch / "ran").native()), PrivateBetaOperationError);
    EXPECT_FALSE(std::filesystem::exists(scratch / "ran"));
}

TEST_F(SystemRuntimeProcessRunnerTest, CancelWhileRunningEndsTheProgram) {
    auto plain = runner();
    ProcessID pid = 0;
    EXPECT_THROW(run(plain, "error ready\nwait", 30,
                     [&](const std::string&) {
                         // The pid is taken before the cancel because the record is empty once run
                         // returns; '?' afterwards shows the process ended and was reaped.
                         pid = runningPid();
                         token->cancel();
                     }),
                 PrivateBetaOperationError);
    EXPECT_NE(pid, 0);
    EXPECT_EQ(stateOf(pid), '?');
    EXPECT_TRUE(children.pids().empty());
}

TEST_F(SystemRuntimeProcessRunnerTest, AProgramIgnoringTheEndRequestIsForced) {
    auto plain = runner();
    const auto start = steady_clock::now();
    // ignore-term makes the program ignore the end request, so only the forced end 2 s later stops
    // it, hence the elapsed-time check.
    EXPECT_THROW(run(plain, "ignore-term\nerror ready\nwait", 30,
                     [&](const std::string&) { token->cancel(); }),
                 PrivateBetaOperationError);
    EXPECT_GE(steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(children.pids().empty());
}

TEST_F(SystemRuntimeProcessRunnerTest, TheDeadlineStopsTheProgram) {
    auto plain = runner();
    // The deadline throws the same error type as a cancel, but the token stays uncancelled, which
    // tells the two apart.
    EXPECT_THROW(run(plain, "wait", 0.2), PrivateBetaOperationError);
    EXPECT_FALSE(token->isCancelled());
}

TEST_F(SystemRuntimeProcessRunnerTest, APauseSuspendsAndMovesTheDeadline) {
    CapturedLog log;
    auto plain = runner();
    const auto pauseLength = std::chrono::milliseconds(600);
    std::thread helper;
    bool suspended = false;
    // Long enough for a start on a busy machine; the deadline is measured from the start.
    constexpr double limit = 6;
    const auto start = steady_clock::now();
    EXPECT_THROW(run(plain, "error ready\nwait", limit,
                     [&](const std::string&) {
                         const ProcessID pid = runningPid();
                         token->pause();
                         // Resuming must come from another thread because run keeps this one; the
                         // helper first waits for state 'T' to prove the suspension.
                         helper = std::thread([&, pid] {
                             suspended = eventually([&] { return stateOf(pid) == 'T'; });
                             std::this_thread::sleep_for(pauseLength);
                             token->resume();
                         });
                     }),
                 PrivateBetaOperationError);
    ASSERT_TRUE(helper.joinable());
    helper.join();
    EXPECT_TRUE(suspended);
    // The 6 s deadline is moved by the 600 ms pause, so the run cannot end before their sum.
    EXPECT_GE(steady_clock::now() - start, pauseLength + std::chrono::seconds(6));
    EXPECT_EQ(log.messages(KavriLog::Level::info),
              (std::vector<std::string>{name + " paused", name + " resumed"}));
}

// A suspended program must be woken to act on the end request; the '?' check shows it was ended
// rather than left stopped.
TEST_F(SystemRuntimeProcessRunnerTest, CancelWhilePausedResumesAndEnds) {
    auto plain = runner();
    std::thread helper;
    ProcessID pid = 0;
    EXPECT_THROW(run(plain, "error ready\nwait", 30,
                     [&](const std::string&) {
                         pid = runningPid();
                         token->pause();
                         helper = std::thread([&] {
                             eventually([&] { return stateOf(pid) == 'T'; });
                             token->cancel();
                         });
                     }),
                 PrivateBetaOperationError);
    ASSERT_TRUE(helper.joinable());
    helper.join();
    EXPECT_EQ(stateOf(pid), '?');
    EXPECT_TRUE(children.pids().empty());
}

TEST_F(SystemRuntimeProcessRunnerTest, ALongPauseUnloadsAndRestartsWithoutRepeatingLines) {
    CapturedLog log;
    // A 0.2 s heldUnload makes the pause below outlast it, so the program is ended and started
    // again on resume.
    auto holding = runner(0.2);
    std::thread helper;
    bool unrecorded = false;
    const auto outcome =
        run(holding,
            "error l1\nerror l2\nerror l3\nerror l4\nerror l5\nwait-once " +
                (scratch / "once").native() + "\nerror l6\nprint done",
            30, [&](const std::string& line) {
                // A restart runs the same steps again and emits l5 a second time; the joinable
                // check keeps that second l5 from pausing again.
                if (line != "l5" || helper.joinable()) return;
                token->pause();
                helper = std::thread([&] {
                    // Waits for the unload to be logged; an empty pid record at that point shows
                    // the ended program left the record while held.
                    eventually([&] { return log.count("runtime: " + name + " held past") > 0; });
                    unrecorded = children.pids().empty();
                    token->resume();
                });
            });
    ASSERT_TRUE(helper.joinable());
    helper.join();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standardOutput, "done\n");
    EXPECT_TRUE(unrecorded);
    // Each line once although the restarted program emits l1 to l5 again, so lines already
    // delivered are not repeated.
    EXPECT_EQ(heard.errors, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "l6"}));
    EXPECT_EQ(
        log.messages(KavriLog::Level::info),
        (std::vector<std::string>{name + " paused", name + " held past 0 s: its process ended",
                                  name + " started again after the hold"}));
}

TEST_F(SystemRuntimeProcessRunnerTest, CancelWhileUnloadedIsTheCancellationError) {
    CapturedLog log;
    // Cancelling while no program is loaded gives CancellationError instead of the
    // PrivateBetaOperationError of a running program.
    auto holding = runner(0.1);
    std::thread helper;
    EXPECT_THROW(
        run(holding, "error ready\nwait", 30,
            [&](const std::string&) {
                token->pause();
                helper = std::thread([&] {
                    eventually([&] { return log.count("runtime: " + name + " held") > 0; });
                    token->cancel();
                });
            }),
        CancellationError);
    ASSERT_TRUE(helper.joinable());
    helper.join();
    EXPECT_TRUE(children.pids().empty());
}

TEST_F(SystemRuntimeProcessRunnerTest, AStarterThatDoesNotSuspendHoldsTheProgram) {
    CapturedLog log;
    // With a starter that does not suspend, the pause only holds the run: the program keeps
    // running, is never unloaded, and the log says so.
    auto holding = runner(0.05, false);
    std::thread helper;
    char state = '?';
    EXPECT_THROW(
        run(holding, "error ready\nwait", 30,
            [&](const std::string&) {
                const ProcessID pid = runningPid();
                token->pause();
                helper = std::thread([&, pid] {
                    eventually([&] { return log.count("runtime: " + name + " held;") > 0; });
                    // Longer than heldUnload: still no unload.
                    std::this_thread::sleep_for(std::chrono::milliseconds(700));
                    state = stateOf(pid);
                    token->cancel();
                });
            }),
        PrivateBetaOperationError);
    ASSERT_TRUE(helper.joinable());
    helper.join();
    // Not 'T' shows the program was never suspended; the log expects "resumed" once the cancel
    // ends the hold.
    EXPECT_NE(state, 'T');
    EXPECT_EQ(log.messages(KavriLog::Level::info),
              (std::vector<std::string>{name + " held; it runs to its end", name + " resumed"}));
}

TEST_F(SystemRuntimeProcessRunnerTest, CaptureWritesOneRecordPerRun) {
    // Capture records are numbered per run from 1; a run exiting with status 2 is captured too,
    // and nothing beyond the two runs appears.
    auto capturing = runner(60, true, scratch / "captures");
    run(capturing, "print one");
    run(capturing, "exit 2");
    EXPECT_TRUE(std::filesystem::exists(scratch / "captures" / (name + "-1.json")));
    EXPECT_TRUE(std::filesystem::exists(scratch / "captures" / (name + "-2.json")));
    EXPECT_FALSE(std::filesystem::exists(scratch / "captures" / (name + "-3.json")));
}

TEST_F(SystemRuntimeProcessRunnerTest, ACaptureThatCannotBeWrittenKeepsTheOutcome) {
    // A plain file where the folder should be makes the capture folder impossible to create.
    std::ofstream(scratch / "not-a-folder") << "x";
    CapturedLog log;
    auto capturing = runner(60, true, scratch / "not-a-folder" / "captures");
    EXPECT_EQ(run(capturing, "print kept").standardOutput, "kept\n");
    const auto warnings = log.messages(KavriLog::Level::warning);
    ASSERT_EQ(warnings.size(), 1U);
    // Exactly one warning, with the fixed prefix, while the outcome is returned unchanged.
    EXPECT_EQ(warnings[0].rfind("the run of " + name + " could not be captured: ", 0), 0U);
}

TEST_F(SystemRuntimeProcessRunnerTest, TheDeviceEnvironmentReachesTheProgram) {
    auto plain = runner();
    run(plain, "report " + (scratch / "seen").native());
    std::ifstream in(scratch / "seen");
    std::stringstream text;
    text << in.rdbuf();
    // KAVRI_TEST comes from the device environment laid over the starter's, and PATH from the
    // starter's own environment.
    EXPECT_NE(text.str().find("env KAVRI_TEST=1\n"), std::string::npos);
    EXPECT_NE(text.str().find("env PATH=/usr/bin:/bin\n"), std::string::npos);
}

}  // namespace
}  // namespace kavri::systemruntimeprocessrunnertest
