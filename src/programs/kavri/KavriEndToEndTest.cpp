// Real processes end to end: Kavri installed in scratch folders (KavriInstallation), kavri
// starting every service, this test playing the person on kavri's script and the phone on the
// loopback phone ports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "programs/kavri/testing/KavriInstallation.hpp"

namespace kavri::kavriendtoendtest {
namespace {

namespace fs = std::filesystem;
using testing::KavriInstallation;

class KavriEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* folder = std::getenv("KAVRI_WHISPER_CLI_DIR");
        if (folder == nullptr) {
            GTEST_SKIP() << "KAVRI_WHISPER_CLI_DIR is not set: scripts/install-engines builds "
                            "whisper-cli and scripts/test names its folder";
        }
        kavri = std::make_unique<KavriInstallation>(fs::path(folder));
    }

    std::unique_ptr<KavriInstallation> kavri;
};

TEST_F(KavriEndToEndTest, KavriStartsEveryServiceAndTheBackendStartsAndStopsAtRest) {
    kavri->start();
    std::set<std::string> running;
    for (const auto& [name, pid] : kavri->children()) running.insert(name);
    EXPECT_EQ(running, (std::set<std::string>{"kavri-cloud", "kavri-inference", "kavri-recordings",
                                              "kavri-transport"}));
    EXPECT_EQ(kavri->backendResult("startBackend"), Json());
    EXPECT_EQ(kavri->backendResult("backendAtRest"), true);
    EXPECT_EQ(kavri->backendResult("stopBackend"), Json());
}

}  // namespace
}  // namespace kavri::kavriendtoendtest
