/*
 * Tests the store in a scratch folder, with a clock the test moves by hand and a captured log. The
 * cases cover a missing file, creating the folder and file, refused choices, merges that write
 * only on change, content that is no record, a file the system cannot read, and forget. Each test
 * gets a fresh fixture, so the file always starts absent.
 */
#include "backend/recordings/PrivateBetaPersonSettingsStore.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::privatebetapersonsettingsstoretest {
namespace {

using Settings = PrivateBetaPersonSettings;
using Level = KavriLog::Level;

// Returns the file's raw bytes, so tests can compare the exact written text.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes raw bytes under the store's file name, for example "not json".
void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class PrivateBetaPersonSettingsStoreTest : public ::testing::Test {
  protected:
    // The extra 2,700 µs makes the written time "12:00:00.002Z", which shows that times are cut to
    // whole milliseconds.
    std::chrono::system_clock::time_point now =
        *PrivateBetaOperationUTC::date("2025-03-01T12:00:00.000Z") +
        std::chrono::microseconds(2'700);
    testing::ScratchFolder scratch;
    // Neither folder level exists yet, so the first write has to create both.
    std::filesystem::path folder = scratch / "nested" / "settings";
    // The lambda reads the member on each call, so moving now changes the next stamp.
    PrivateBetaPersonSettingsStore store{folder, [this] { return now; }};
    testing::CapturedLog log;
};

TEST_F(PrivateBetaPersonSettingsStoreTest, EmptyFolderReadsAsNoChoicesSilently) {
    EXPECT_EQ(store.load(), Settings::empty());
    EXPECT_TRUE(store.values().empty());
    // The folder does not even exist, yet load logs nothing, because a missing file is no warning.
    EXPECT_TRUE(log.captured().empty());
    EXPECT_EQ(store.file(), folder / "person-settings.v1.json");
    EXPECT_EQ(store.outputFormats().directory(), folder);
}

TEST_F(PrivateBetaPersonSettingsStoreTest, ChooseCreatesFolderAndFile) {
    store.choose("clock-format-v1", "twelve");
    // The expected bytes are compact, with the keys in ascending order, so changedAtUtc comes
    // before value.
    EXPECT_EQ(
        contents(store.file()),
        R"({"clock-format-v1":{"changedAtUtc":"2025-03-01T12:00:00.002Z","value":"twelve"}})");
    EXPECT_EQ(store.values(), (std::map<std::string, std::string>{{"clock-format-v1", "twelve"}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"settings: clock-format-v1 chosen here"});

    // The same value again renews the time.
    now += std::chrono::seconds(1);
    store.choose("clock-format-v1", "twelve");
    // The second stamp is canonical(now), one second after the first.
    EXPECT_EQ(store.load().entries().at("clock-format-v1").changedAt,
              PrivateBetaOperationUTC::canonical(now));
}

TEST_F(PrivateBetaPersonSettingsStoreTest, RefusedChoiceLeavesTheFileAsItWas) {
    store.choose("clock-format-v1", "twelve");
    const std::string before = contents(store.file());
    // "eleven" is not admitted for the key, and "theme-v1" is no shared key; both throw before any
    // write.
    EXPECT_THROW(store.choose("clock-format-v1", "eleven"), PrivateBetaPersonSettingsError);
    EXPECT_THROW(store.choose("theme-v1", "dark"), PrivateBetaPersonSettingsError);
    EXPECT_EQ(contents(store.file()), before);
    // Only the first, successful choose logged its info line.
    EXPECT_EQ(log.messages(Level::info).size(), 1u);
}

TEST_F(PrivateBetaPersonSettingsStoreTest, MergeWritesOnlyWhenSomethingChanges) {
    store.choose("app-language-v1", "en");
    const std::string before = contents(store.file());
    const auto time = [](const char* text) { return *PrivateBetaOperationUTC::date(text); };
    // Merging the empty record changes nothing; the 11:00 "da" below is older than the stored
    // 12:00:00.002 "en", so it loses.
    EXPECT_FALSE(store.merge(Settings::empty()));
    EXPECT_FALSE(store.merge(Settings(
        {{"app-language-v1", Settings::Setting("da", time("2025-03-01T11:00:00.000Z"))}})));
    EXPECT_EQ(contents(store.file()), before);

    // The 13:00 times are later than the stored stamp, so "da" replaces "en" and the new clock key
    // joins.
    EXPECT_TRUE(store.merge(Settings(
        {{"app-language-v1", Settings::Setting("da", time("2025-03-01T13:00:00.000Z"))},
         {"clock-format-v1", Settings::Setting("twentyFour", time("2025-03-01T13:00:00.000Z"))}})));
    EXPECT_EQ(
        contents(store.file()),
        R"({"app-language-v1":{"changedAtUtc":"2025-03-01T13:00:00.000Z","value":"da"},)"
        R"("clock-format-v1":{"changedAtUtc":"2025-03-01T13:00:00.000Z","value":"twentyFour"}})");
    EXPECT_EQ(log.messages(Level::info).back(), "choices arrived from the phone");
}

TEST_F(PrivateBetaPersonSettingsStoreTest, AFileThatIsNoRecordStartsAfresh) {
    std::filesystem::create_directories(folder);
    put(store.file(), "not json");
    // "not json" fails to parse, so load logs once and answers empty, leaving the bytes untouched.
    EXPECT_EQ(store.load(), Settings::empty());
    EXPECT_EQ(contents(store.file()), "not json");
    ASSERT_EQ(log.messages(Level::warning).size(), 1u);
    EXPECT_EQ(log.messages(Level::warning)[0].rfind(
                  "the person settings cannot be read; they start afresh", 0),
              0u);
    // The bad content was no failure, so choose goes ahead and replaces the file.
    store.choose("clock-format-v1", "twelve");
    EXPECT_EQ(store.values().size(), 1u);
}

TEST_F(PrivateBetaPersonSettingsStoreTest, AnUnreadableFileIsNeverReplaced) {
    // A folder at the file's name: it exists, but cannot be read as a file.
    std::filesystem::create_directories(store.file() / "inside");
    // The status call succeeds but the whole-file read fails, so this counts as a failure rather
    // than as no file.
    EXPECT_EQ(store.load(), Settings::empty());
    EXPECT_EQ(log.messages(Level::warning).size(), 1u);
    EXPECT_THROW(store.choose("clock-format-v1", "twelve"), SystemError);
    EXPECT_THROW(store.merge(Settings({{"clock-format-v1", Settings::Setting("twelve", now)}})),
                 SystemError);
    // Neither the throwing choose nor the throwing merge touched the folder, and no info line was
    // logged.
    EXPECT_TRUE(std::filesystem::is_directory(store.file() / "inside"));
    EXPECT_TRUE(log.messages(Level::info).empty());
}

TEST_F(PrivateBetaPersonSettingsStoreTest, ForgetTellsWhetherTheFileIsGone) {
    // With no file present, forget still answers true and logs the deletion.
    EXPECT_TRUE(store.forget());
    EXPECT_EQ(log.messages(Level::info),
              std::vector<std::string>{"the person settings are deleted here"});
    store.choose("clock-format-v1", "twelve");
    EXPECT_TRUE(store.forget());
    EXPECT_FALSE(std::filesystem::exists(store.file()));
    // Only the file goes; the folder stays.
    EXPECT_TRUE(std::filesystem::exists(folder));

    // A removal the system refuses (a non-empty folder at the name) is no success.
    std::filesystem::create_directories(store.file() / "inside");
    log.clear();
    EXPECT_FALSE(store.forget());
    EXPECT_TRUE(log.messages(Level::info).empty());
    ASSERT_EQ(log.messages(Level::warning).size(), 1u);
    EXPECT_EQ(
        log.messages(Level::warning)[0].rfind("the person settings cannot be deleted here", 0), 0u);
}

}  // namespace
}  // namespace kavri::privatebetapersonsettingsstoretest
