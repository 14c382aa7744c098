/*
 * Tests SpawnedProgram against real programs run from /bin/sh, /usr/bin/env and /bin/grep. They
 * cover what a started program sees (arguments, environment, folder, descriptors, signal state),
 * how its end is reported, and how signals and endsGroupWithProgram reach its process group. They
 * also cover destruction from outside and from inside the ended action, and the refusals start
 * throws. Helpers build shell requests, capture standard output through a pipe and read a helper's
 * pid from the first printed line, and every wait that could hang is bounded by
 * hangBoundMilliseconds.
 */
#include "platform/system/SpawnedProgram.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "platform/system/PeerIdentity.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;
using testing::thrownErrorNumber;

// Upper bound for each wait that could otherwise block forever; reaching it fails the check
// instead of stalling the suite.
constexpr int hangBoundMilliseconds = 30'000;

// With sh -c, the word after the script becomes $0 and the rest $1 onward, so "sh" names the shell
// and more supplies the positional parameters; PATH is given because nothing is inherited and the
// scripts run tools such as sleep, ls and cut by name.
SpawnRequest shell(const std::string& script, std::vector<std::string> more = {}) {
    SpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", script, "sh"};
    request.arguments.insert(request.arguments.end(), more.begin(), more.end());
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    return request;
}

// Runs the request to its end and answers what it wrote to standard output.
std::string outputOf(SpawnRequest request) {
    auto [reading, writing] = makePipe();
    request.standardOutput = writing.get();
    const auto program = SpawnedProgram::start(request, {});
    // Dropping this process's writing end leaves the program's side as the pipe's only writer, so
    // the read loop below reaches end of file once the program's output closes.
    writing.reset();
    std::string output;
    std::uint8_t buffer[4096];
    // readSome answers 0 only at end of file, which ends the loop.
    while (const auto count = readSome(reading, buffer)) {
        output.append(reinterpret_cast<const char*>(buffer), count);
    }
    // Also waits for the reap, so the program has ended before its output is used; how it ended is
    // not checked here.
    program->waitForEnd();
    return output;
}

// A pidfd turns readable once its process has ended, so poll answers 1 when the end came within
// the bound and 0 when the bound ran out.
bool endsWithinBound(const FileDescriptor& pidfd) {
    pollfd watched{pidfd.get(), POLLIN, 0};
    return ::poll(&watched, 1, hangBoundMilliseconds) == 1;
}

TEST(SpawnedProgramTest, ProgramGetsExactlyTheArgumentsAndEnvironment) {
    SpawnRequest request;
    request.executable = "/usr/bin/env";
    request.environment = {{"B", "two words"}, {"A", ""}, {"C", "=x\n"}};
    // The map orders the variables A, B, C; the value "=x\n" shows that only the first "="
    // separates name from value and that a line break passes unchanged, giving "C==x" and then an
    // empty line.
    EXPECT_EQ(outputOf(request), "A=\nB=two words\nC==x\n\n");

    // $0 is "sh", and the empty argument stays its own empty $2, which is why two bars stand
    // together.
    EXPECT_EQ(outputOf(shell("printf '%s|' \"$0\" \"$@\"", {"a b", "", "c"})), "sh|a b||c|");

    request = shell("pwd");
    const ScratchFolder folder;
    request.directory = folder.path();
    // Compared with the canonical form of the folder's path, so a symbolic link in the scratch
    // path does not make the texts differ.
    EXPECT_EQ(outputOf(request), std::filesystem::canonical(folder.path()).string() + "\n");
}

TEST(SpawnedProgramTest, ProgramStartsCleanWhateverThisProcessHolds) {
    // A descriptor without close-on-exec, an ignored and a blocked signal: none may reach the
    // program.
    int leaked[2];
    // Plain pipe, not pipe2 with O_CLOEXEC: both ends would survive exec unless start closes every
    // descriptor from 3 up.
    ASSERT_EQ(::pipe(leaked), 0);
    struct sigaction previous {};
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignoring, &previous);
    sigset_t blocked;
    sigset_t previousMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    // Inspects the shell itself ($$): its descriptors must be exactly 0, 1 and 2, its standard
    // input /dev/null, and field 5 of its stat line, its process group, must equal its pid.
    const std::string output = outputOf(
        shell("ls /proc/$$/fd; readlink /proc/$$/fd/0; cut -d' ' -f5 /proc/$$/stat; echo $$"));
    // Read by the started program itself, right after the start.
    SpawnRequest signals;
    signals.executable = "/bin/grep";
    // grep reads its own status, so the SigBlk and SigIgn masks are the ones the started program
    // received, before any shell could change them.
    signals.arguments = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    const std::string signalOutput = outputOf(signals);

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked[0]);
    ::close(leaked[1]);

    // Searching back for '\n' from size() - 2 skips the final line break: for "...\n1234\n",
    // lastLine is "1234\n" and pid is "1234".
    const auto lastLine = output.substr(output.rfind('\n', output.size() - 2) + 1);
    const std::string pid = lastLine.substr(0, lastLine.size() - 1);
    EXPECT_EQ(output, "0\n1\n2\n/dev/null\n" + pid + "\n" + pid + "\n");
    // All-zero masks: nothing blocked and nothing ignored in the started program.
    EXPECT_EQ(signalOutput, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SpawnedProgramTest, EndsAreReportedOnceWithExitCodeOrSignal) {
    const struct {
        std::string script;
        ProgramEnd end;
    } cases[] = {
        {"exit 0", {false, 0}},
        {"exit 3", {false, 3}},
        {"kill -SEGV $$", {true, SIGSEGV}},
        {"kill -ABRT $$", {true, SIGABRT}},
        {"kill -USR1 $$", {true, SIGUSR1}},
    };
    for (const auto& example : cases) {
        std::atomic<int> calls{0};
        std::promise<ProgramEnd> reported;
        const auto program =
            SpawnedProgram::start(shell(example.script), [&](const ProgramEnd& end) {
                // The promise is fulfilled only on the first call, so a second call shows up in
                // calls instead of throwing from set_value on the waiter thread.
                if (calls++ == 0) reported.set_value(end);
            });
        auto future = reported.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::milliseconds(hangBoundMilliseconds)),
                  std::future_status::ready)
            << example.script;
        EXPECT_EQ(future.get(), example.end) << example.script;
        // Once ended has run, waitForEnd and end() must answer the same end, and signalGroup must
        // refuse because the program is already reaped.
        EXPECT_EQ(program->waitForEnd(), example.end) << example.script;
        EXPECT_EQ(program->end(), example.end) << example.script;
        EXPECT_FALSE(program->signalGroup(SIGTERM)) << example.script;
        EXPECT_EQ(calls.load(), 1) << example.script;
    }
}

// Starts request, whose script starts a helper and prints its pid first; answers the program
// and the helper's pid.
std::pair<std::unique_ptr<SpawnedProgram>, pid_t> startWithHelper(SpawnRequest request) {
    auto [reading, writing] = makePipe();
    request.standardOutput = writing.get();
    auto program = SpawnedProgram::start(request, {});
    writing.reset();
    std::string line;
    std::uint8_t byte[1];
    // Reads one byte at a time up to the first line break, so nothing past the pid line is
    // consumed.
    while (readSome(reading, byte) == 1 && byte[0] != '\n')
        line.push_back(static_cast<char>(byte[0]));
    // std::stoi throws if the script printed no number before its line break.
    return {std::move(program), std::stoi(line)};
}

TEST(SpawnedProgramTest, SignalsReachTheWholeGroupUntilReaped) {
    // $! is the background sleep's pid, printed first; wait keeps the shell alive until the group
    // is signalled.
    const auto [program, helper] = startWithHelper(shell("sleep 600 & echo $!; wait"));
    // A pidfd opened while the helper is known to run lets its end be watched without ever using
    // its bare pid.
    const FileDescriptor sleeper = openProcess(helper);
    ASSERT_TRUE(sleeper);
    // The program leads a group of its own, whose id is its pid.
    EXPECT_EQ(::getpgid(program->pid()), program->pid());

    // SIGSTOP and then SIGCONT reach the whole group; each answers true because the shell is still
    // unreaped.
    EXPECT_TRUE(program->signalGroup(SIGSTOP));
    EXPECT_TRUE(program->signalGroup(SIGCONT));
    EXPECT_TRUE(program->signalGroup(SIGTERM));
    // The signalled end shows that SIGTERM ended the shell rather than wait returning normally.
    EXPECT_EQ(program->waitForEnd(), (ProgramEnd{true, SIGTERM}));
    // The sleep shares the group, so the same SIGTERM ended it as well.
    EXPECT_TRUE(endsWithinBound(sleeper));
}

TEST(SpawnedProgramTest, WhatAProgramLeavesInItsGroupEndsWithItOnlyWhenAsked) {
    for (const bool endsGroup : {true, false}) {
        // No wait: the shell exits right after printing and leaves the sleep behind in its group.
        auto request = shell("sleep 600 & echo $!");
        request.endsGroupWithProgram = endsGroup;
        const auto [program, helper] = startWithHelper(request);
        const FileDescriptor left = openProcess(helper);
        ASSERT_TRUE(left) << endsGroup;
        EXPECT_EQ(program->waitForEnd(), (ProgramEnd{false, 0})) << endsGroup;

        pollfd watched{left.get(), POLLIN, 0};
        if (endsGroup) {
            // With endsGroupWithProgram the group got SIGKILL before the reap, so the helper ends
            // too.
            EXPECT_TRUE(endsWithinBound(left));
        } else {
            // A zero timeout answers 0 while the helper still runs: without the option nothing
            // ended it.
            EXPECT_EQ(::poll(&watched, 1, 0), 0) << "the helper still runs";
            ::kill(helper, SIGKILL);  // alive, so its pid still names it
            EXPECT_TRUE(endsWithinBound(left));
        }
    }
}

// exec replaces the shell with sleep, so the program's pid is the sleep's own.
TEST(SpawnedProgramTest, DestroyingARunningProgramEndsIt) {
    std::atomic<int> calls{0};
    auto program =
        SpawnedProgram::start(shell("exec sleep 600"), [&](const ProgramEnd&) { ++calls; });
    // Opened before destruction, so the end can still be watched once the object is gone.
    const FileDescriptor pidfd = openProcess(program->pid());
    ASSERT_TRUE(pidfd);
    // The destructor kills the group and waits for the reap and for the ended call, so calls is
    // already 1 when it returns.
    program.reset();
    EXPECT_TRUE(endsWithinBound(pidfd));
    EXPECT_EQ(calls.load(), 1);
}

TEST(SpawnedProgramTest, EndedMayDestroyTheProgram) {
    std::unique_ptr<SpawnedProgram> program;
    std::promise<void> started;
    std::promise<ProgramEnd> destroyed;
    program = SpawnedProgram::start(shell("exit 7"), [&](const ProgramEnd& end) {
        // Holds the action until start has returned and program holds the object, so reset
        // destroys that object and not an empty pointer.
        started.get_future().wait();
        // Destroys the object from its own waiter thread, which the destructor must allow.
        program.reset();
        destroyed.set_value(end);
    });
    started.set_value();
    auto future = destroyed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(hangBoundMilliseconds)),
              std::future_status::ready);
    EXPECT_EQ(future.get(), (ProgramEnd{false, 7}));
}

TEST(SpawnedProgramTest, RefusalsStartNothing) {
    const ScratchFolder folder;
    const auto plain = folder / "plain";
    // A script without execute permission, so starting it must fail with EACCES.
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);

    // Builds a request that would start and applies one change, so each case differs by a single
    // field.
    const auto with = [](auto change) {
        auto request = shell("exit 0");
        change(request);
        return request;
    };
    const struct {
        const char* name;
        SpawnRequest request;
        int errorNumber;
    } cases[] = {
        {"nul in an argument",
         with([](SpawnRequest& r) { r.arguments.push_back(std::string("a\0b", 3)); }), EINVAL},
        {"nul in a value",
         with([](SpawnRequest& r) { r.environment["V"] = std::string("a\0b", 3); }), EINVAL},
        {"nul in a name",
         with([](SpawnRequest& r) { r.environment[std::string("V\0W", 3)] = "x"; }), EINVAL},
        {"equals in a name", with([](SpawnRequest& r) { r.environment["A=B"] = "x"; }), EINVAL},
        {"empty name", with([](SpawnRequest& r) { r.environment[""] = "x"; }), EINVAL},
        {"nul in the executable",
         with([](SpawnRequest& r) { r.executable = std::string("/bin/sh\0x", 9); }), EINVAL},
        {"missing executable", with([&](SpawnRequest& r) { r.executable = folder / "none"; }),
         ENOENT},
        {"not executable", with([&](SpawnRequest& r) { r.executable = plain; }), EACCES},
        {"missing folder", with([&](SpawnRequest& r) { r.directory = folder / "none"; }), ENOENT},
    };
    // For each case start must throw the expected error number, and ended must never be called.
    for (const auto& example : cases) {
        bool called = false;
        EXPECT_EQ(thrownErrorNumber([&] {
                      SpawnedProgram::start(example.request,
                                            [&](const ProgramEnd&) { called = true; });
                  }),
                  example.errorNumber)
            << example.name;
        EXPECT_FALSE(called) << example.name;
    }
}

}  // namespace
}  // namespace kavri
