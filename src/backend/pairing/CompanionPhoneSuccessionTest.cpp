/*
 * Exercises CompanionPhoneSuccession in a scratch folder: writing, reading and clearing one
 * succession, refusing malformed identifiers, and rejecting malformed files. It also checks that
 * failures come back as false or none with the documented warnings. The folder member is read
 * through a lambda on every call, so a test can point the instance at a missing folder partway
 * through.
 */
#include "backend/pairing/CompanionPhoneSuccession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::companionphonesuccessiontest {
namespace {

using testing::CapturedLog;
using testing::ScratchFolder;

// Each is a valid 64-digit lower-case identifier.
const std::string phoneA(64, 'a'), phoneB(64, 'b'), phoneC(64, 'c'), phoneD(64, 'd');

std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class CompanionPhoneSuccessionTest : public ::testing::Test {
  protected:
    CapturedLog log;
    ScratchFolder scratch;
    std::filesystem::path folder = scratch.path();
    // Captures this, so a change to folder takes effect on the next call.
    CompanionPhoneSuccession succession{[this] { return folder; }};
    const std::filesystem::path file = scratch / "phone-succession.v1";
};

TEST_F(CompanionPhoneSuccessionTest, KeepsOneSuccessionAtATime) {
    EXPECT_TRUE(succession.write(phoneA, phoneB));
    // Compact, keys sorted, no trailing line break.
    EXPECT_EQ(fileText(file), R"({"from":")" + phoneA + R"(","to":")" + phoneB + R"("})");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(succession.earlier(phoneB), phoneA);
    EXPECT_EQ(succession.earlier(phoneA), std::nullopt);

    EXPECT_TRUE(succession.write(phoneC, phoneD));
    // The second write replaced the first, so B no longer has an earlier phone.
    EXPECT_EQ(succession.earlier(phoneB), std::nullopt);
    EXPECT_EQ(succession.earlier(phoneD), phoneC);
    // Nothing stops a phone from succeeding itself.
    EXPECT_TRUE(succession.write(phoneD, phoneD));
    EXPECT_EQ(succession.earlier(phoneD), phoneD);

    succession.clear();
    EXPECT_EQ(succession.earlier(phoneD), std::nullopt);
    succession.clear();  // no file: nothing to report
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CompanionPhoneSuccessionTest, RefusedIdentifiersLeaveTheFileAlone) {
    ASSERT_TRUE(succession.write(phoneA, phoneB));
    const auto kept = fileText(file);
    std::string upper = phoneC;
    upper[5] = 'C';
    // 63 digits, an upper-case digit, an empty identifier and 65 digits: each is refused.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {phoneC.substr(1), phoneD}, {phoneC, upper}, {"", phoneD}, {phoneC, phoneD + "0"}}) {
        EXPECT_FALSE(succession.write(from, to)) << from << " " << to;
    }
    EXPECT_EQ(fileText(file), kept);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CompanionPhoneSuccessionTest, OtherFilesNameNoEarlierPhone) {
    const std::string pair = R"("from":")" + phoneA + R"(","to":")" + phoneB + R"(")";
    // An extra key, a non-string "from", a missing "from", an array, truncated text and a repeated
    // "to" key all read as no earlier phone.
    for (const std::string& text :
         {"{" + pair + R"(,"extra":"x"})", R"({"from":5,"to":")" + phoneB + R"("})",
          R"({"to":")" + phoneB + R"("})", "[" + pair + "]", "{" + pair,
          "{" + pair + R"(,"to":")" + phoneB + R"("})"}) {
        std::ofstream(file, std::ios::binary) << text;
        EXPECT_EQ(succession.earlier(phoneB), std::nullopt) << text;
    }
    // Stored values are not checked again when read.
    std::ofstream(file, std::ios::binary) << R"({"to":"new","from":"old"})";
    EXPECT_EQ(succession.earlier("new"), "old");
}

TEST_F(CompanionPhoneSuccessionTest, FailuresAreAnsweredNotThrown) {
    // A folder function that always throws: every operation fails without a log line.
    CompanionPhoneSuccession unnamed(
        []() -> std::filesystem::path { throw std::runtime_error("no folder"); });
    EXPECT_FALSE(unnamed.write(phoneA, phoneB));
    EXPECT_EQ(unnamed.earlier(phoneB), std::nullopt);
    unnamed.clear();
    EXPECT_TRUE(log.lines().empty());

    folder = scratch / "missing";
    // The folder does not exist, so the write fails, and this is the one case that warns.
    EXPECT_FALSE(succession.write(phoneA, phoneB));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "pairing: the succession of the paired phone could not be kept"});

    folder = scratch.path();
    // A non-empty folder at the file's path makes unlink fail with an error other than ENOENT.
    std::filesystem::create_directories(file / "inside");  // a folder that cannot be unlinked
    log.clear();
    succession.clear();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "pairing: the succession of the paired phone could not be forgotten"});
}

}  // namespace
}  // namespace kavri::companionphonesuccessiontest
