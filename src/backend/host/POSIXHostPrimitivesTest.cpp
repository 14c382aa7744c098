/*
 * Tests POSIXHostPrimitives on a live Linux system: locks and their file mode in a scratch folder,
 * that a spawned child holds no lock descriptor, signalling and reaping of real sleep processes,
 * link-based placement and the system facts. SleepingChild spawns /bin/sleep 30. Its destructor
 * kills and reaps the child unless the test already waited for it, so no child outlives its test.
 */
#include "backend/host/POSIXHostPrimitives.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionHost.hpp"
#include "platform/testing/ScratchFolder.hpp"

// posix_spawn is handed this environment, so the child gets this process's environment.
extern char** environ;

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// A child process running sleep, ended and reaped when the test ends.
class SleepingChild {
  public:
    SleepingChild() {
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* arguments[] = {program, seconds, nullptr};
        // A failed spawn leaves pid -1. Tests assert a positive pid, and the destructor skips a
        // child that never started.
        if (::posix_spawn(&pid_, program, nullptr, nullptr, arguments, environ) != 0) pid_ = -1;
    }
    ~SleepingChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended the child.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(POSIXHostPrimitivesTest, LocksExcludeEachOtherWithinOneProcess) {
    ScratchFolder scratch;
    POSIXHostPrimitives host;
    const auto path = scratch / "job-line.lock";

    // A flock lock belongs to its own open descriptor, so each tryLock conflicts with the others
    // even within one process.
    auto exclusive = host.tryLock(path, true);
    ASSERT_NE(exclusive, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Checks that mode 0600 reached the file, which any umask leaving the owner's bits allows.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(host.tryLock(path, true), nullptr);
    EXPECT_EQ(host.tryLock(path, false), nullptr);

    // The first release lets go of the exclusive lock.
    exclusive->release();
    exclusive->release();  // the second release does nothing
    // Shared locks coexist, and an exclusive one still fails while they are held.
    auto firstShared = host.tryLock(path, false);
    auto secondShared = host.tryLock(path, false);
    EXPECT_NE(firstShared, nullptr);
    EXPECT_NE(secondShared, nullptr);
    EXPECT_EQ(host.tryLock(path, true), nullptr);

    // Destroying a lock object gives the lock back, so an exclusive lock succeeds once both shared
    // locks are gone.
    firstShared.reset();  // discarding a lock gives it back too
    secondShared.reset();
    EXPECT_NE(host.tryLock(path, true), nullptr);
}

TEST(POSIXHostPrimitivesTest, ALockInAMissingFolderIsAnOwnerOnlyFailure) {
    ScratchFolder scratch;
    POSIXHostPrimitives host;
    try {
        // The open fails because O_CREAT makes no folders, and this surfaces as
        // invalidOwnerOnlyState.
        host.tryLock(scratch / "missing" / "a.lock", true);
        FAIL() << "locked a file in a missing folder";
    } catch (const CompanionBackendError& error) {
        EXPECT_EQ(error.kind(), CompanionBackendError::Case::invalidOwnerOnlyState);
    }
}

TEST(POSIXHostPrimitivesTest, AChildProcessDoesNotInheritALock) {
    ScratchFolder scratch;
    POSIXHostPrimitives host;
    const auto path = scratch / "installs-held.lock";
    const auto lock = host.tryLock(path, true);
    ASSERT_NE(lock, nullptr);
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);

    // Wait until the child runs sleep (its descriptors are settled once exec is done).
    const std::string childFolder = "/proc/" + std::to_string(child.pid());
    // Waits up to 200 × 10 ms = 2 s for exec. Both paths are accepted because /bin may resolve to
    // /usr/bin.
    for (int i = 0; i < 200 && host.executablePath(child.pid()) != "/usr/bin/sleep" &&
                    host.executablePath(child.pid()) != "/bin/sleep";
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int descriptors = 0;
    // Each descriptor the child holds is a link under /proc/<pid>/fd, and none may lead to the
    // lock file. An unreadable link gives an empty path and still counts.
    for (const auto& entry : fs::directory_iterator(childFolder + "/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        ++descriptors;
        EXPECT_NE(target, path) << "the child holds the lock file open";
    }
    // A positive count shows the listing saw the descriptors, so the loop did not pass by seeing
    // nothing.
    EXPECT_GT(descriptors, 0);
}

TEST(POSIXHostPrimitivesTest, SeesAndEndsProcesses) {
    POSIXHostPrimitives host;
    EXPECT_TRUE(host.isRunning(::getpid()));
    EXPECT_EQ(host.executablePath(::getpid()), fs::read_symlink("/proc/self/exe").string());
    // For kill, 0 names the caller's group, -1 every permitted process, and a negative number a
    // group. Each is refused before any signal is sent.
    for (const ProcessID refused : {0, -1, -::getpgrp()}) {
        EXPECT_FALSE(host.isRunning(refused));
        EXPECT_EQ(host.executablePath(refused), std::nullopt);
        host.askToEnd(refused);  // would signal a whole group or every process
        host.forceEnd(refused);
    }

    SleepingChild asked;
    ASSERT_GT(asked.pid(), 0);
    EXPECT_TRUE(host.isRunning(asked.pid()));
    host.askToEnd(asked.pid());
    // The child ended by SIGTERM shows askToEnd sent exactly that signal.
    EXPECT_EQ(asked.wait(), SIGTERM);

    SleepingChild forced;
    ASSERT_GT(forced.pid(), 0);
    host.forceEnd(forced.pid());
    EXPECT_EQ(forced.wait(), SIGKILL);
    EXPECT_FALSE(host.isRunning(forced.pid()));
}

TEST(POSIXHostPrimitivesTest, PlaceNewNeverReplaces) {
    ScratchFolder scratch;
    POSIXHostPrimitives host;
    std::ofstream(scratch / "source") << "a";
    std::ofstream(scratch / "taken") << "b";
    // Placing onto a free name succeeds, a taken name gives false, and a missing source throws.
    EXPECT_TRUE(host.placeNew(scratch / "source", scratch / "placed"));
    EXPECT_FALSE(host.placeNew(scratch / "source", scratch / "taken"));
    EXPECT_THROW(host.placeNew(scratch / "missing", scratch / "other"), CompanionBackendError);
}

TEST(POSIXHostPrimitivesTest, SystemFacts) {
    ScratchFolder scratch;
    POSIXHostPrimitives host;
    const auto free = host.availableBytes(scratch.path());
    ASSERT_TRUE(free);
    EXPECT_GE(*free, 0);
    EXPECT_EQ(host.availableBytes(scratch / "missing"), std::nullopt);
    EXPECT_GT(host.physicalMemory(), 0u);
    // The injected function's answer passes through unchanged.
    EXPECT_EQ(POSIXHostPrimitives([] {
                  return std::optional<std::string>("en0");
              }).primaryInterfaceName(),
              "en0");
    EXPECT_EQ(POSIXHostPrimitives(nullptr).primaryInterfaceName(), std::nullopt);
    EXPECT_NE(CompanionHost::defaultPrimitives(), nullptr);
    EXPECT_EQ(CompanionHost::primitives(), CompanionHost::defaultPrimitives());
}

}  // namespace
}  // namespace kavri
