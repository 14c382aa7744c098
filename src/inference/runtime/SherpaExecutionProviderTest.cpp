/*
 * Checks the provider of each backend with its need table, the cut to served workloads, shortName,
 * and the CPU rule's three outcomes.
 */
#include "inference/runtime/SherpaExecutionProvider.hpp"

#include <gtest/gtest.h>

namespace kavri::sherpaexecutionprovidertest {
namespace {

constexpr std::uint64_t mebibyte = 1'048'576;

TEST(SherpaExecutionProviderTest, ProvidersByBackend) {
    const auto cuda = SherpaExecutionProvider::of(ComputeBackend::cuda, "/e");
    ASSERT_TRUE(cuda);
    EXPECT_EQ(cuda->name(), "cuda");
    // The byte counts are the mebibyte products written out: 4096, 1536 and 1024 MiB.
    EXPECT_EQ(cuda->needs(), (std::map<SherpaWorkload, SherpaWorkloadNeed>{
                                 {SherpaWorkload::transcription, {4'294'967'296, 1}},
                                 {SherpaWorkload::speakers, {1'610'612'736, 1}},
                                 {SherpaWorkload::languageIdentification, {1'073'741'824, 1}}}));
    const auto openVino = SherpaExecutionProvider::of(ComputeBackend::openvino, "/opt/engine");
    ASSERT_TRUE(openVino);
    EXPECT_EQ(openVino->name(), "openvino:/opt/engine/bin/openvino.config");
    EXPECT_EQ(openVino->needs(), (std::map<SherpaWorkload, SherpaWorkloadNeed>{
                                     {SherpaWorkload::transcription, {10'100 * mebibyte, 3}}}));
    for (const auto backend :
         {ComputeBackend::cpu, ComputeBackend::metal, ComputeBackend::vulkan}) {
        // Backends without a provider answer none, whatever the folder.
        EXPECT_FALSE(SherpaExecutionProvider::of(backend, "/e"));
    }
    // Serving only speakers drops the other two needs, so language identification is then reported
    // as slower than the CPU even on CUDA.
    const auto served = SherpaExecutionProvider::of(ComputeBackend::cuda, "/e",
                                                    std::vector{SherpaWorkload::speakers});
    ASSERT_TRUE(served);
    EXPECT_EQ(served->needs().size(), 1U);
    EXPECT_TRUE(served->needs().contains(SherpaWorkload::speakers));
    EXPECT_EQ(served->cpuRule(SherpaWorkload::languageIdentification, 5),
              "cuda is measured slower than the CPU for language identification");
}

TEST(SherpaExecutionProviderTest, ShortNamesAndTheCpuRule) {
    EXPECT_EQ(SherpaExecutionProvider::shortName("cuda"), "cuda");
    // Only the first colon ends the short name, so a path that holds colons stays out of it.
    EXPECT_EQ(SherpaExecutionProvider::shortName("openvino:/a:b"), "openvino");
    EXPECT_EQ(SherpaExecutionProvider::shortName("cpu"), "cpu");
    const auto openVino = SherpaExecutionProvider::of(ComputeBackend::openvino, "/e").value();
    // Two windows is one short of OpenVINO's three, three is enough, and speakers has no OpenVINO
    // need at all.
    EXPECT_EQ(openVino.cpuRule(SherpaWorkload::transcription, 2),
              "openvino pays from 3 windows and the run has 2");
    EXPECT_EQ(openVino.cpuRule(SherpaWorkload::transcription, 3), std::nullopt);
    EXPECT_EQ(openVino.cpuRule(SherpaWorkload::speakers, 30),
              "openvino is measured slower than the CPU for speaker search");
}

}  // namespace
}  // namespace kavri::sherpaexecutionprovidertest
