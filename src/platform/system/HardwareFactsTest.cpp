/*
 * Tests HardwareFacts against fake sys and proc trees in scratch folders and against the live
 * system. Each physicalCores case writes its files into a fresh FakeRoot and compares the count.
 * The cases cover hyper-threads, several packages, garbage values, non-processor folders and the
 * fallback to cpuinfo. The live test checks only plausible answers, and the disk test checks for 0
 * on an empty or missing path.
 */
#include "platform/system/HardwareFacts.hpp"
#include "platform/testing/ScratchFolder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kavri {
namespace {

namespace fs = std::filesystem;

// A throw-away root folder holding a fake sys/ and proc/ tree.
class FakeRoot {
  public:
    // root_ is initialised from scratch_, which is declared first and so built first. Reordering
    // the members would read a folder not yet built.
    FakeRoot() : root_(scratch_.path()) {}

    // Missing parent folders are created, so a case lists only file paths.
    void write(const std::string& relative, const std::string& text) const {
        const auto file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    const fs::path& path() const { return root_; }

  private:
    testing::ScratchFolder scratch_;
    fs::path root_;
};

struct CoreCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, contents
    std::int64_t expected;
};

std::string topologyFile(const std::string& processor, const std::string& leaf) {
    return "sys/devices/system/cpu/" + processor + "/topology/" + leaf;
}

TEST(HardwareFactsTest, PhysicalCoresCountDistinctPackageCorePairs) {
    // The four processors give the pairs (0,0), (0,1), (0,0) and (1,0). That is three distinct
    // pairs, the count the cpuinfo cases expect.
    const std::string intelInfo =
        "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n";  // no blank line at the end
    // In the garbage case only cpu0's (0,4) counts. cpu1 lacks core_id, "zero" and "0 1" fail to
    // parse, and cpufreq and cpu are not processor folders. In the topology-wins case the count is
    // 1 although cpuinfo gives 3. In the incomplete-blocks case only the third block's (0,3)
    // counts.
    const std::vector<CoreCase> cases = {
        {"hyper-threads share a core",
         {{topologyFile("cpu0", "physical_package_id"), "0\n"},
          {topologyFile("cpu0", "core_id"), "0\n"},
          {topologyFile("cpu1", "physical_package_id"), "0\n"},
          {topologyFile("cpu1", "core_id"), "1\n"},
          {topologyFile("cpu2", "physical_package_id"), "0\n"},
          {topologyFile("cpu2", "core_id"), "0\n"},
          {topologyFile("cpu3", "physical_package_id"), "0\n"},
          {topologyFile("cpu3", "core_id"), "1\n"}},
         2},
        {"equal core ids on two packages are two cores",
         {{topologyFile("cpu0", "physical_package_id"), "0"},
          {topologyFile("cpu0", "core_id"), "0"},
          {topologyFile("cpu1", "physical_package_id"), "1"},
          {topologyFile("cpu1", "core_id"), "0"}},
         2},
        {"a package id of -1 still counts",
         {{topologyFile("cpu0", "physical_package_id"), "-1\n"},
          {topologyFile("cpu0", "core_id"), "0\n"}},
         1},
        {"processors without both ids, garbage and other folders are skipped",
         {{topologyFile("cpu0", "physical_package_id"), "0\n"},
          {topologyFile("cpu0", "core_id"), "4\n"},
          {topologyFile("cpu1", "physical_package_id"), "0\n"},
          {topologyFile("cpu2", "physical_package_id"), "zero\n"},
          {topologyFile("cpu2", "core_id"), "1\n"},
          {topologyFile("cpu3", "physical_package_id"), "0 1\n"},
          {topologyFile("cpu3", "core_id"), "2\n"},
          {topologyFile("cpufreq", "physical_package_id"), "0\n"},
          {topologyFile("cpufreq", "core_id"), "9\n"},
          {topologyFile("cpu", "physical_package_id"), "0\n"},
          {topologyFile("cpu", "core_id"), "8\n"}},
         1},
        {"topology wins over cpuinfo",
         {{topologyFile("cpu0", "physical_package_id"), "0\n"},
          {topologyFile("cpu0", "core_id"), "0\n"},
          {"proc/cpuinfo", intelInfo}},
         1},
        {"cpuinfo when no topology is readable", {{"proc/cpuinfo", intelInfo}}, 3},
        {"cpuinfo when the topology folders lack ids",
         {{topologyFile("cpu0", "core_id"), "0\n"}, {"proc/cpuinfo", intelInfo}},
         3},
        {"cpuinfo blocks without both ids add nothing",
         {{"proc/cpuinfo",
           "processor\t: 0\nphysical id\t: 0\n\nprocessor\t: 1\ncore id\t: 3\n\n"
           "processor\t: 2\nphysical id\t: 0\ncore id\t: 3\n\n\n"}},
         1},
        {"cpuinfo without ids, as on many ARM machines",
         {{"proc/cpuinfo",
           "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n"}},
         0},
        {"nothing to read", {}, 0},
    };
    for (const auto& testCase : cases) {
        // Each case gets a fresh root, so files from one case never reach the next.
        const FakeRoot root;
        for (const auto& [relative, text] : testCase.files) root.write(relative, text);
        EXPECT_EQ(HardwareFacts::physicalCores(root.path()), testCase.expected) << testCase.name;
    }
}

TEST(HardwareFactsTest, LiveSystemAnswersPlausibly) {
    EXPECT_GT(HardwareFacts::physicalMemoryBytes(), 0u);
    // Zero is allowed, since a machine may report no ids at all.
    EXPECT_GE(HardwareFacts::physicalCores(), 0);
    // Expects the temporary folder's volume to have room left.
    EXPECT_GT(HardwareFacts::freeDiskBytes(fs::temp_directory_path()), 0);
#if defined(__x86_64__)
    EXPECT_TRUE(HardwareFacts::avx2().has_value());
#else
    EXPECT_FALSE(HardwareFacts::avx2().has_value());
#endif
    // Empty is a valid answer when no password entry exists. Otherwise the path must be absolute,
    // since homeFolder refuses any other.
    EXPECT_TRUE(HardwareFacts::homeFolder().empty() || HardwareFacts::homeFolder().is_absolute());
}

TEST(HardwareFactsTest, FreeDiskIsZeroWhenTheVolumeCannotBeAsked) {
    // The empty path is refused before statvfs, and the missing folder by statvfs itself; both
    // give 0.
    EXPECT_EQ(HardwareFacts::freeDiskBytes(""), 0);
    EXPECT_EQ(HardwareFacts::freeDiskBytes("/no/such/folder/for/kavri"), 0);
}

}  // namespace
}  // namespace kavri
