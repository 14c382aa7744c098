/*
 * Tests the lazy host building in three cases. In the first, one build runs while a concurrent
 * caller waits, and isMade answers without blocking. In the second, a build that throws fails its
 * caller and the next call builds again. In the third, an assembly that cannot be built gives
 * CPU-only bundled hosts for every engine and logs one error line.
 */
#include "inference/service/DesktopEngineHosts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "inference/runtime/BundledRuntime.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/CountingSignal.hpp"

namespace kavri::desktopengineshoststest {
namespace {

using std::chrono::seconds;

// Generous: only a hang runs into it.
constexpr auto hang = seconds(30);

// A host function for any engine name. It makes a CPU-only host over a bundled runtime whose
// folder is never read.
LocalEngineHost hostOnTheCpu(std::string_view) {
    return LocalEngineHost(std::make_shared<BundledRuntime>("/nowhere"), GpuPolicy::cpuOnly());
}

// The first thread stays inside make until finish is released. The building signal proves the
// build is under way before the second caller starts and before isMade is asked.
TEST(DesktopEngineHostsTest, TheFirstCallBuildsOnceWhileOthersWaitAndIsMadeDoesNot) {
    std::atomic<int> builds = 0;
    CountingSignal building;
    CountingSignal finish;
    // make checks that it got the first caller's folder, so the second caller's "/second" must
    // never reach a build.
    DesktopEngineHosts hosts([&](const std::filesystem::path& state) -> DesktopEngineHosts::Hosts {
        ++builds;
        EXPECT_EQ(state, "/first");
        building.release();
        EXPECT_TRUE(finish.tryAcquireFor(hang));
        return hostOnTheCpu;
    });
    EXPECT_FALSE(hosts.isMade());
    std::thread first([&] { EXPECT_TRUE(hosts.current("/first")("whisper.cpp").runtime); });
    // The second thread starts only after the first is inside make and holds the lock, so it has
    // to wait rather than build.
    ASSERT_TRUE(building.tryAcquireFor(hang));
    std::thread second([&] { EXPECT_TRUE(hosts.current("/second")("whisper.cpp").runtime); });
    // The build is under way: the question does not wait for it.
    EXPECT_FALSE(hosts.isMade());
    finish.release();
    first.join();
    second.join();
    EXPECT_TRUE(hosts.isMade());
    EXPECT_EQ(builds.load(), 1);
    // A call after the build reuses the kept function. builds stays at one and "/third" is never
    // looked at.
    hosts.current("/third");
    EXPECT_EQ(builds.load(), 1);
}

TEST(DesktopEngineHostsTest, AFailedBuildFailsItsCallerAndTheNextCallBuildsAgain) {
    int builds = 0;
    // Only the first build throws. Because isMade stays false after it, the next call builds
    // again, which makes two builds in all.
    DesktopEngineHosts hosts([&](const std::filesystem::path&) -> DesktopEngineHosts::Hosts {
        if (++builds == 1) throw std::runtime_error("no folder");
        return hostOnTheCpu;
    });
    EXPECT_THROW(hosts.current("/state"), std::runtime_error);
    EXPECT_FALSE(hosts.isMade());
    EXPECT_NO_THROW(hosts.current("/state"));
    EXPECT_TRUE(hosts.isMade());
    EXPECT_EQ(builds, 2);
}

// makeAssembly always throws, so each engine name must get a bundled runtime. usesGpu(1) being
// false shows that the GPU policy chose the CPU.
TEST(DesktopEngineHostsTest, AnAssemblyThatFailsLogsOnceAndRunsTheProgramsBesideTheAppOnTheCpu) {
    testing::CapturedLog log;
    int assemblies = 0;
    DesktopEngineHosts hosts(
        [&](const std::filesystem::path&) -> AcceleratorAssembly {
            ++assemblies;
            throw std::runtime_error("modules unreadable");
        },
        [](const AcceleratorAssembly& assembly) { return assembly.assemble(); }, nullptr);
    const auto made = hosts.current("/state");
    for (const auto engine : {"whisper.cpp", "sherpa-onnx", "llama.cpp"}) {
        const auto host = made(engine);
        EXPECT_NE(dynamic_cast<const BundledRuntime*>(host.runtime.get()), nullptr) << engine;
        EXPECT_FALSE(host.gpu.usesGpu(1)) << engine;
    }
    // A second call does not try the assembly again. The unassembled fallback stays the built
    // function, so both the assembly count and the error line stay at one.
    hosts.current("/state");
    EXPECT_EQ(assemblies, 1);
    EXPECT_EQ(log.count("inference: the engines could not be assembled"), 1u);
}

}  // namespace
}  // namespace kavri::desktopengineshoststest
