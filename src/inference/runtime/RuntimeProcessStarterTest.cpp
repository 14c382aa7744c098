/*
 * Tests the engine environment, the fault rule and PosixRuntimeProcessStarter against real child
 * processes. The long tests write a scenario file for a helper engine program, start it with its
 * standard output on a pipe, read "ready"-style lines back to synchronise, and then signal,
 * suspend or inspect it through /proc. The ended callback is counted through shared state so each
 * test can check that it fired exactly once. Every wait is bounded by hangBound, so a hung program
 * fails a test instead of blocking it.
 */
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/runtime/RuntimeProcessStarting.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::runtimeprocessstartertest {
namespace {

using testing::ScratchFolder;
using testing::thrownCase;
using testing::thrownErrorNumber;

// Upper bound on every wait in these tests, both for the ended semaphore and for polling /proc.
constexpr auto hangBound = std::chrono::seconds(30);

// Permission bits only (07777). The stat result is ignored, so a path that cannot be read gives
// the zero-initialised mode 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// With no cache only PATH is given. A cache folder under missing parents is created owner-only
// (0700) along with its parent, and an existing folder is left at the mode it already had.
TEST(RuntimeProcessStarterTest, EngineEnvironmentHoldsOnlyThePathAndTheShaderCache) {
    EXPECT_EQ(RuntimeEngineProgram::environment(std::nullopt),
              (RuntimeEnvironment{{"PATH", "/usr/bin:/bin"}}));

    const ScratchFolder folder;
    const auto cache = folder / "missing/parents/shaders";
    EXPECT_EQ(RuntimeEngineProgram::environment(cache),
              (RuntimeEnvironment{{"PATH", "/usr/bin:/bin"}, {"XDG_CACHE_HOME", cache.native()}}));
    EXPECT_EQ(modeOf(cache), 0700u);
    EXPECT_EQ(modeOf(cache.parent_path()), 0700u);

    // An existing folder is used as it is.
    const auto existing = folder / "existing";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    EXPECT_EQ(RuntimeEngineProgram::environment(existing).at("XDG_CACHE_HOME"), existing.native());
    EXPECT_EQ(modeOf(existing), 0755u);
}

// Only a signalled end by one of the six crash signals counts as a fault; the last case checks
// that an exit code equal to SIGSEGV's number is not one.
TEST(RuntimeProcessStarterTest, FaultsAreTheCrashSignalsOnly) {
    const struct {
        ProgramEnd end;
        bool faulted;
    } cases[] = {
        {{true, SIGABRT}, true},  {{true, SIGSEGV}, true},  {{true, SIGBUS}, true},
        {{true, SIGILL}, true},   {{true, SIGFPE}, true},   {{true, SIGTRAP}, true},
        {{true, SIGTERM}, false}, {{true, SIGKILL}, false}, {{true, SIGUSR1}, false},
        {{false, 1}, false},      {{false, 0}, false},      {{false, SIGSEGV}, false},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(RuntimeEngineProgram::faulted(example.end), example.faulted)
            << example.end.signalled << " " << example.end.status;
    }
}

// Starts the stand-in engine program on scenarios through a real starter; standard output
// comes back through a pipe, line by line.
class RuntimeProcessStarterLongTest : public ::testing::Test {
  protected:
    // One started program plus the read end of its output pipe. The counter and semaphore are
    // shared_ptrs because the ended callback copies them and may run after the Run has been moved
    // out of start.
    struct Run {
        std::unique_ptr<RuntimeStartedProcess> process;
        FileDescriptor output;
        std::shared_ptr<std::atomic<int>> endedCalls = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<std::binary_semaphore> ended = std::make_shared<std::binary_semaphore>(0);

        // Reads a byte at a time so that nothing past the newline is consumed. It stops at a
        // newline or when readSome gives anything but one byte (end of file or an error) and
        // returns the text without the newline.
        std::string line() {
            std::string text;
            std::uint8_t byte[1];
            while (readSome(output, byte) == 1 && byte[0] != '\n')
                text += static_cast<char>(byte[0]);
            return text;
        }
        // True only if ended fired within hangBound.
        bool waitForEnd() { return ended->try_acquire_for(hangBound); }
    };

    // Each call writes a new file (scenario-1, scenario-2, ...) holding the scenario text. The
    // helper program gets that path as its first argument and runs in the scratch folder with only
    // PATH unless an environment is passed.
    RuntimeProcessRequest request(const std::string& scenario,
                                  const RuntimeEnvironment& environment = {
                                      {"PATH", "/usr/bin:/bin"}}) {
        const auto file = folder / ("scenario-" + std::to_string(++scenarios));
        std::ofstream(file) << scenario;
        RuntimeProcessRequest made;
        made.executable = ownProgramFolder() / "kavri-test-engine";
        made.arguments = {file.native()};
        made.environment = environment;
        made.directory = folder.path();
        return made;
    }

    // The writing end is handed to the child and closed when this function returns, so only the
    // child holds it. Reading then meets end of file once the child's copy closes. The ended
    // callback releases the semaphore only on its first call, while the counter records every
    // call.
    Run start(const PosixRuntimeProcessStarter& starter, RuntimeProcessRequest made) {
        auto [reading, writing] = makePipe();
        made.standardOutput = writing.get();
        made.standardOutputFile = "/dev/stdout";
        Run run;
        run.output = std::move(reading);
        run.process = starter.start(made, [calls = run.endedCalls, ended = run.ended] {
            if (calls->fetch_add(1) == 0) ended->release();
        });
        return run;
    }

    // Splits each report line at its first blank into key and value, keeping the values of
    // repeated keys in order. A line with no blank gets npos as its split point, so npos + 1 wraps
    // to 0 and the whole line becomes both key and value.
    static std::map<std::string, std::vector<std::string>> report(
        const std::filesystem::path& file) {
        std::map<std::string, std::vector<std::string>> fields;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            const auto blank = line.find(' ');
            fields[line.substr(0, blank)].push_back(line.substr(blank + 1));
        }
        return fields;
    }

    // The fields of /proc/<pid>/stat after the command (which may hold blanks).
    static std::vector<std::string> statFields(ProcessID pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) fields.push_back(field);
        return fields;
    }
    static char state(ProcessID pid) { return statFields(pid).at(0).at(0); }
    static int niceOf(ProcessID pid) { return std::stoi(statFields(pid).at(16)); }

    // Waits (bounded) until the program's state is or is not 'T' (stopped).
    static bool becomesStopped(ProcessID pid, bool stopped) {
        const auto deadline = std::chrono::steady_clock::now() + hangBound;
        while ((state(pid) == 'T') != stopped) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // At the test's own priority: at the lowest, a busy machine starves the program past the
    // hang bound (the priority is ProgramSeesExactlyWhatItIsGiven's subject).
    static PosixRuntimeProcessStarter::Settings ownPriority() {
        PosixRuntimeProcessStarter::Settings settings;
        settings.qualityOfService = RuntimeQualityOfService::userInitiated;
        return settings;
    }

    // Holds the scenario files, reports and copied programs of one test.
    ScratchFolder folder;
    int scenarios = 0;
};

// The default settings (utility quality of service) must show up as nice 19. The started hook must
// be called exactly once with the pid.
TEST_F(RuntimeProcessStarterLongTest, ProgramSeesExactlyWhatItIsGiven) {
    std::vector<ProcessID> started;
    const PosixRuntimeProcessStarter starter([&] {
        PosixRuntimeProcessStarter::Settings settings;
        settings.started = [&](ProcessID pid) { started.push_back(pid); };
        return settings;
    }());
    const auto environment = starter.environment(folder / "cache/shaders");
    EXPECT_EQ(modeOf(folder / "cache/shaders"), 0700u);

    // The helper writes its report before printing "ready", so reading the report after the
    // "ready" line is not a race.
    auto made = request("report report.txt\nprint ready\nwait\n", environment);
    made.arguments.push_back("two words");
    made.arguments.push_back("");
    auto run = start(starter, made);
    const auto pid = run.process->processIdentifier();
    EXPECT_EQ(started, std::vector<ProcessID>{pid});
    EXPECT_EQ(niceOf(pid), 19);
    ASSERT_EQ(run.line(), "ready");

    const auto seen = report(folder / "report.txt");
    // The child's environment must hold exactly the starter's variables, nothing inherited. Its
    // only open descriptors must be 0, 1 and 2, it must lead its own process group (pgid equals
    // pid), it must run in the canonical scratch folder, and it must receive the executable as
    // argv[0], an argument with a blank and an empty argument unchanged.
    EXPECT_EQ(seen.at("env"),
              (std::vector<std::string>{"PATH=/usr/bin:/bin",
                                        "XDG_CACHE_HOME=" + (folder / "cache/shaders").native()}));
    EXPECT_EQ(seen.at("fds"), std::vector<std::string>{"0 1 2"});
    EXPECT_EQ(seen.at("pid"), std::vector<std::string>{std::to_string(pid)});
    EXPECT_EQ(seen.at("pgid"), std::vector<std::string>{std::to_string(pid)});
    EXPECT_EQ(seen.at("cwd"),
              std::vector<std::string>{std::filesystem::canonical(folder.path()).native()});
    EXPECT_EQ(seen.at("arg"), (std::vector<std::string>{made.executable.native(), made.arguments[0],
                                                        "two words", ""}));

    // A SIGTERM end reports the signal number as the status and is not a fault.
    run.process->terminate();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.process->terminationStatus(), SIGTERM);
    EXPECT_FALSE(run.process->faulted());
    EXPECT_EQ(run.endedCalls->load(), 1);
}

// userInitiated applies no nice value, so the child inherits the test's own, which is read back
// with getpriority.
TEST_F(RuntimeProcessStarterLongTest, UserInitiatedProgramsKeepThisProgramsPriority) {
    const PosixRuntimeProcessStarter starter([] {
        PosixRuntimeProcessStarter::Settings settings;
        settings.qualityOfService = RuntimeQualityOfService::userInitiated;
        return settings;
    }());
    auto run = start(starter, request("print ready\nwait\n"));
    ASSERT_EQ(run.line(), "ready");
    EXPECT_EQ(niceOf(run.process->processIdentifier()), ::getpriority(PRIO_PROCESS, 0));
}

// Covers ends by a crash signal, by a non-crash signal, by an exit code, by terminate and by
// forceEnd. The ignore-term scenario leaves forceEnd as the only way to end that program.
TEST_F(RuntimeProcessStarterLongTest, EndsAreTold) {
    const PosixRuntimeProcessStarter starter(ownPriority());
    enum class Ending { byItself, terminate, forceEnd };
    const struct {
        const char* scenario;
        Ending ending;
        std::int32_t status;
        bool faulted;
    } cases[] = {
        {"raise SEGV\n", Ending::byItself, SIGSEGV, true},
        {"raise BUS\n", Ending::byItself, SIGBUS, true},
        {"raise ABRT\n", Ending::byItself, SIGABRT, true},
        {"raise FPE\n", Ending::byItself, SIGFPE, true},
        {"raise USR1\n", Ending::byItself, SIGUSR1, false},
        {"exit 1\n", Ending::byItself, 1, false},
        {"print ready\nwait\n", Ending::terminate, SIGTERM, false},
        {"ignore-term\nprint ready\nwait\n", Ending::forceEnd, SIGKILL, false},
    };
    for (const auto& example : cases) {
        auto run = start(starter, request(example.scenario));
        if (example.ending != Ending::byItself) {
            ASSERT_EQ(run.line(), "ready") << example.scenario;
            if (example.ending == Ending::terminate) run.process->terminate();
            if (example.ending == Ending::forceEnd) run.process->forceEnd();
        }
        ASSERT_TRUE(run.waitForEnd()) << example.scenario;
        EXPECT_EQ(run.process->terminationStatus(), example.status) << example.scenario;
        EXPECT_EQ(run.process->faulted(), example.faulted) << example.scenario;
        // Signals after the end reach no one, and ended stays told once.
        run.process->terminate();
        EXPECT_FALSE(run.process->suspend()) << example.scenario;
        EXPECT_EQ(run.endedCalls->load(), 1) << example.scenario;
    }
}

// sh starts a 600-second sleep in the background, prints its pid and exits. The test then watches
// that helper and expects it to end within hangBound, because the starter ends the group once sh
// has ended.
TEST_F(RuntimeProcessStarterLongTest, WhatAProgramLeavesBehindEndsWithIt) {
    const PosixRuntimeProcessStarter starter(ownPriority());
    RuntimeProcessRequest made;
    made.executable = "/bin/sh";
    made.arguments = {"-c", "sleep 600 & echo $!"};
    made.environment = {{"PATH", "/usr/bin:/bin"}};
    made.directory = folder.path();
    auto run = start(starter, made);
    // The descriptor is opened before sh's end is awaited, so it refers to the sleep process while
    // that process still exists.
    const FileDescriptor helper = openProcess(std::stoi(run.line()));
    ASSERT_TRUE(helper);
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.process->terminationStatus(), 0);
    pollfd watched{helper.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, static_cast<int>(hangBound / std::chrono::milliseconds(1))), 1);
}

// Suspend must make the /proc state 'T' and resume must clear it. A program that is stopped must
// still end on forceEnd, with SIGKILL as its status.
TEST_F(RuntimeProcessStarterLongTest, SuspendedProgramStopsUntilResumed) {
    const PosixRuntimeProcessStarter starter(ownPriority());
    auto run = start(starter, request("print ready\nwait\n"));
    ASSERT_EQ(run.line(), "ready");
    const auto pid = run.process->processIdentifier();
    EXPECT_TRUE(run.process->suspend());
    EXPECT_TRUE(becomesStopped(pid, true));
    EXPECT_TRUE(run.process->resume());
    EXPECT_TRUE(becomesStopped(pid, false));

    // A suspended program still ends when forced.
    EXPECT_TRUE(run.process->suspend());
    EXPECT_TRUE(becomesStopped(pid, true));
    run.process->forceEnd();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.process->terminationStatus(), SIGKILL);
}

// With suspends off, both calls report false and send no signal, so the program never reaches
// state 'T'.
TEST_F(RuntimeProcessStarterLongTest, NonSuspendingStarterLeavesTheProgramRunning) {
    const PosixRuntimeProcessStarter starter([] {
        auto settings = ownPriority();
        settings.suspends = false;
        return settings;
    }());
    auto run = start(starter, request("print ready\nwait\n"));
    ASSERT_EQ(run.line(), "ready");
    EXPECT_FALSE(run.process->suspend());
    EXPECT_NE(state(run.process->processIdentifier()), 'T');
    EXPECT_FALSE(run.process->resume());
}

// Each refused start must throw before the started or ended hooks run. Those refusals are a copy
// left without execute permission (EACCES), a path that does not exist (ENOENT), and a NUL byte in
// an argument or in an environment value (invalidValue).
TEST_F(RuntimeProcessStarterLongTest, RefusedStartsCallNothing) {
    bool startedCalled = false;
    const PosixRuntimeProcessStarter starter([&] {
        PosixRuntimeProcessStarter::Settings settings;
        settings.started = [&](ProcessID) { startedCalled = true; };
        return settings;
    }());
    const auto plain = folder / "plain-engine";
    std::filesystem::copy_file(ownProgramFolder() / "kavri-test-engine", plain);
    ::chmod(plain.c_str(), 0600);

    bool endedCalled = false;
    // Returns a callable, as thrownErrorNumber and thrownCase need, with the request copied into
    // it.
    const auto starting = [&](RuntimeProcessRequest made) {
        return [&starter, &endedCalled, made] { starter.start(made, [&] { endedCalled = true; }); };
    };
    auto notExecutable = request("exit 0\n");
    notExecutable.executable = plain;
    EXPECT_EQ(thrownErrorNumber(starting(notExecutable)), EACCES);
    auto missing = request("exit 0\n");
    missing.executable = folder / "missing-engine";
    EXPECT_EQ(thrownErrorNumber(starting(missing)), ENOENT);
    auto nulArgument = request("exit 0\n");
    nulArgument.arguments.push_back(std::string("a\0b", 3));
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>(starting(nulArgument)),
              PrivateBetaOperationError::Case::invalidValue);
    auto nulValue = request("exit 0\n");
    nulValue.environment["HOME"] = std::string("/a\0b", 4);
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>(starting(nulValue)),
              PrivateBetaOperationError::Case::invalidValue);
    EXPECT_FALSE(startedCalled);
    EXPECT_FALSE(endedCalled);
}

}  // namespace
}  // namespace kavri::runtimeprocessstartertest
