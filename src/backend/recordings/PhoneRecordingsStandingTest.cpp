/*
 * Tests the standing file against a scratch folder: a full write, read and clear cycle with
 * owner-only permissions, exact-text reading, and failures that are returned and logged instead of
 * thrown.
 */
#include "backend/recordings/PhoneRecordingsStanding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::phonerecordingsstandingtest {
namespace {

using Value = PhoneRecordingsStanding::Value;
using testing::CapturedLog;
using testing::ScratchFolder;

// Reads the file as raw bytes so that tests compare exact content with no line handling.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The log is captured for the whole test so that warnings can be counted afterwards.
class PhoneRecordingsStandingTest : public ::testing::Test {
  protected:
    CapturedLog log;
    ScratchFolder scratch;
    std::filesystem::path folder = scratch.path();
    // The lambda returns the current value of folder, so tests can point the standing elsewhere by
    // reassigning it.
    PhoneRecordingsStanding standing{[this] { return folder; }};
    // Always names the scratch folder's file, even while folder is changed.
    const std::filesystem::path file = scratch / "phone-recordings.v1";
};

TEST_F(PhoneRecordingsStandingTest, WritesReadsAndClears) {
    EXPECT_EQ(standing.read(), Value::none);
    EXPECT_TRUE(standing.write(Value::refused));
    EXPECT_EQ(standing.read(), Value::refused);
    EXPECT_EQ(fileText(file), "refused");
    // Owner read and write only: the written file must have permission bits 0600.
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(standing.write(Value::kept));
    EXPECT_EQ(fileText(file), "kept");
    // The same standing again leaves the file untouched.
    ::chmod(file.c_str(), 0400);
    const auto before = std::filesystem::last_write_time(file);
    EXPECT_TRUE(standing.write(Value::kept));
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0400u);

    EXPECT_TRUE(standing.write(Value::none));
    EXPECT_FALSE(std::filesystem::exists(file));
    standing.clear();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PhoneRecordingsStandingTest, OnlyTheExactTextsRead) {
    const struct {
        std::string text;
        Value value;
    } rows[] = {
        {"kept", Value::kept},
        {"refused", Value::refused},
        {"none", Value::none},
        {"kept\n", Value::none},
        {"KEPT", Value::none},
        {" kept", Value::none},
        {"\xff\xfe", Value::none},
        {"", Value::none},
        {std::string(100, 'k'), Value::none},
    };
    for (const auto& row : rows) {
        // Each row overwrites the file, so every read sees only that row's bytes.
        std::ofstream(file, std::ios::binary) << row.text;
        EXPECT_EQ(standing.read(), row.value) << row.text;
    }
    for (const auto value : {Value::none, Value::kept, Value::refused}) {
        EXPECT_EQ(PhoneRecordingsStanding::fromRawValue(PhoneRecordingsStanding::rawValue(value)),
                  value);
    }
    EXPECT_EQ(PhoneRecordingsStanding::fromRawValue("Kept"), std::nullopt);
}

TEST_F(PhoneRecordingsStandingTest, FailuresAreAnsweredNotThrown) {
    // With a provider that always throws, every operation answers false or none and logs nothing.
    PhoneRecordingsStanding unnamed(
        []() -> std::filesystem::path { throw std::runtime_error("no folder"); });
    EXPECT_EQ(unnamed.read(), Value::none);
    EXPECT_FALSE(unnamed.write(Value::kept));
    EXPECT_FALSE(unnamed.write(Value::none));
    unnamed.clear();
    EXPECT_TRUE(log.lines().empty());

    // Writing into a folder that does not exist fails, and it logs the "kept" warning once.
    folder = scratch / "missing";
    EXPECT_FALSE(standing.write(Value::kept));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "recordings: the standing of the phone's recordings could not be kept"});

    folder = scratch.path();
    // A non-empty directory at the file's path makes the unlink fail with an error other than
    // ENOENT.
    std::filesystem::create_directories(file / "inside");  // a folder that cannot be unlinked
    log.clear();
    standing.clear();
    // clear() and write(none) both reach remove(), so the same warning is logged twice.
    EXPECT_FALSE(standing.write(Value::none));
    EXPECT_EQ(log.lines(), std::vector<std::string>(
                               2,
                               "recordings: the standing of the phone's recordings could not be "
                               "cleared"));
}

}  // namespace
}  // namespace kavri::phonerecordingsstandingtest
