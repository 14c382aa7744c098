/*
 * Checks the probe's single processor record, its JSON form and accelerator names, and that there
 * is no GPU memory. It also checks the facts gathered for this computer and the score lines made
 * from them.
 */
#include "probe/LinuxHardwareProbe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inference/score/ComputerScore.hpp"
#include "platform/json/JsonWriter.hpp"
#include "probe/LinuxComputerScore.hpp"

namespace kavri {
namespace {

TEST(LinuxHardwareProbeTest, ReportsTheProcessorAloneAndNoGpuMemory) {
    const auto devices = LinuxHardwareProbe().devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(JsonWriter::platformStyle(devices[0].toJson()),
              R"({"backend":"cpu","kind":"cpu","name":"CPU","physicalID":"cpu"})");
    EXPECT_EQ(LinuxHardwareProbe().acceleratorNames(), std::vector<std::string>{"cpu"});
    EXPECT_EQ(LinuxGpu::memory(), std::nullopt);
}

TEST(LinuxHardwareProbeTest, FactsOfThisComputerScoreWithoutGraphics) {
    const auto facts = LinuxComputerScore::facts();
    EXPECT_EQ(facts.devices, LinuxHardwareProbe().devices());
    EXPECT_GT(facts.memoryBytes, 0u);
    EXPECT_GE(facts.physicalCores, 0);
    EXPECT_GE(facts.freeDiskBytes, 0);
    EXPECT_TRUE(facts.npus.empty());
#if defined(__x86_64__)
    // AVX2 is measured only on x86-64 builds and is absent elsewhere.
    EXPECT_TRUE(facts.avx2.has_value());
#else
    EXPECT_FALSE(facts.avx2.has_value());
#endif
    const auto lines = ComputerScore(facts).plainLines();
    ASSERT_EQ(lines.size(), 5u);
    // With the processor as the only device, the first of the five score lines gives graphics 0 of
    // 50.
    EXPECT_EQ(lines[0], "Graphics: no usable GPU: 0 of 50");
}

}  // namespace
}  // namespace kavri
