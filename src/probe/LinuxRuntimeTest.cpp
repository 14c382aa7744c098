/*
 * Tests the after-start action on real child processes. A forked child with two extra threads in
 * its own process group must end with all three threads at nice 19 while this program keeps its
 * priority. An already reaped child must not make it throw, and identifiers of 0 or less must
 * abort. Finally the starter's settings and environment are checked, along with a real started
 * program's priority, suspend and resume.
 */
#include "probe/LinuxRuntime.hpp"

#include "platform/system/ProcessPriority.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavri {
namespace {

namespace fs = std::filesystem;

// File scope, because the pthread start routine receives no captured state.
int hold[2] = {-1, -1};  // the child's threads wait on the read end until it closes

void* waitForTheEnd(void*) {
    char byte;
    // A failed read, such as one interrupted by a signal, is retried. A read of 0 when the write
    // end closes, or of a byte, ends the wait.
    while (::read(hold[0], &byte, 1) < 0) {
    }
    return nullptr;
}

// The nice value of every thread of a process.
std::vector<int> threadPriorities(pid_t process) {
    std::vector<int> priorities;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(process) + "/task")) {
        // The entries of /proc/<pid>/task are thread identifiers. On Linux, getpriority with
        // PRIO_PROCESS and a thread identifier reads that thread's nice value.
        const auto thread = static_cast<id_t>(std::stoi(task.path().filename().string()));
        errno = 0;
        const int priority = ::getpriority(PRIO_PROCESS, thread);
        // errno tells a real −1 from a failure, and −100 marks a failure because no nice value can
        // be −100.
        priorities.push_back(errno == 0 ? priority : -100);
    }
    return priorities;
}

TEST(LinuxRuntimeTest, TheStartedActionLowersAProgramAndTheThreadsItAlreadyMade) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // setpgid is called in both the child and the parent, so the group exists whichever runs
    // first.
    if (child == 0) {
        // A started program leads a process group of its own.
        ::setpgid(0, 0);
        ::close(ready[0]);
        ::close(hold[1]);
        pthread_t threads[2];
        for (auto& thread : threads) {
            if (::pthread_create(&thread, nullptr, waitForTheEnd, nullptr) != 0) ::_exit(1);
        }
        const char byte = 1;
        // Sent only after both threads exist, so the action is tested on threads made before it
        // runs.
        if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
        waitForTheEnd(nullptr);
        ::_exit(0);
    }
    ::setpgid(child, child);
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const int before = ::getpriority(PRIO_PROCESS, 0);

    LinuxRuntime::started(child);

    // The main thread and the two waiting threads are all lowered.
    EXPECT_EQ(threadPriorities(child), (std::vector<int>{19, 19, 19}));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);  // this program keeps its priority
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LinuxRuntimeTest, AnEndedProgramIsNoFailure) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child has been reaped, so its identifier no longer names a process.
    LinuxRuntime::started(child);  // logs a warning, never throws
}

TEST(LinuxRuntimeDeathTest, AnIdentifierOf0OrLessStopsTheProgram) {
    // The threadsafe style runs the death test in a freshly started copy of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LinuxRuntime::started(0), "");
    EXPECT_DEATH(LinuxRuntime::started(-1), "");
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

TEST(LinuxRuntimeTest, TheStarterRunsEnginesSuspendableAtTheLowestPriority) {
    const auto& starter = LinuxRuntime::starter();
    EXPECT_TRUE(starter.settings().suspends);
    EXPECT_EQ(starter.settings().qualityOfService, RuntimeQualityOfService::userInitiated);
    EXPECT_EQ(starter.environment(std::nullopt), (RuntimeEnvironment{{"PATH", "/usr/bin:/bin"}}));

    // A real program: once start returns, the started action has lowered it.
    RuntimeProcessRequest request;
    request.executable = "/bin/sleep";
    request.arguments = {"600"};
    request.environment = starter.environment(std::nullopt);
    request.directory = "/";
    const auto program = starter.start(request, {});
    // The priority is checked as soon as start returns, so the started action has already run by
    // then.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(program->processIdentifier())),
              ProcessPriority::lowest);
    EXPECT_TRUE(program->suspend());
    EXPECT_TRUE(program->resume());
}

}  // namespace
}  // namespace kavri
