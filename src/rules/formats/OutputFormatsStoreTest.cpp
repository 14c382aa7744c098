/*
 * Tests the store in a fresh scratch folder with the log captured. The cases cover a missing file,
 * merges that change nothing, stored duplicates, unreadable files, missing folders, a failed
 * write, repeated forgets and the merge limits. Each test gets its own fixture: the store points
 * at a "State" subfolder, which exists only once a write or the test makes it. Formats come from
 * the shared fixtures, and person gives each one a prompt derived from its name, so only number,
 * name and time vary between formats.
 */
#include "rules/formats/OutputFormatsStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "rules/formats/OutputFormatsFixtures.hpp"
#include "rules/openrouter/ScriptedSending.hpp"

namespace kavri::outputformatsstoretest {
namespace {

using Level = KavriLog::Level;
using formatsFixtures::day;
using formatsFixtures::own;
using testing::CapturedLog;
using testing::ScratchFolder;

// Matched as a prefix of the warning, because the store appends the error after a colon.
const std::string unreadable = "the output formats cannot be read; the standard ones show";
const std::string changedHere = "the output formats were changed here";
const std::string arrived = "output formats arrived from another device";

// For example, person(1, "Notes", t) carries the prompt "Write Notes.".
OutputFormatRecord person(int number, const std::string& name, const std::string& time) {
    return formatsFixtures::person(number, name, "Write " + name + ".", time);
}

// Reads the file byte for byte, so tests can compare it with record.data() exactly.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plants chosen bytes at the path without going through the store; the temporary stream is flushed
// at the end of the statement.
void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class OutputFormatsStoreTest : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    CapturedLog log;
    // Declared after scratch, so the scratch folder exists when the store's path is formed.
    OutputFormatsStore store{scratch / "State"};
    // Two formats of one name and prompts: stored as they are, answered folded.
    const OutputFormatsRecord duplicated{{person(1, "Notes", day(1)), person(2, "Notes", day(2))},
                                         {}};
};

TEST_F(OutputFormatsStoreTest, WithoutAFileSaveAndMergeStoreTheRecordFolded) {
    EXPECT_EQ(store.file(), scratch / "State" / "output-formats.v1.json");
    // With no file, load answers none and the missing file is not warned about.
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(log.captured().empty());

    // No file is stored, so save takes the deduplicating path: it answers the folded record and
    // the file holds exactly its data.
    const auto saved = store.save(duplicated);
    EXPECT_EQ(saved, duplicated.deduplicated());
    EXPECT_EQ(contents(store.file()), saved.data());
    EXPECT_EQ(store.load(), saved);

    store.forget();
    // After forget, merge also finds nothing stored, so it writes the folded record instead of
    // answering none.
    EXPECT_EQ(store.merge(duplicated), duplicated.deduplicated());
    EXPECT_EQ(
        log.messages(Level::info),
        (std::vector<std::string>{changedHere, "the output formats are deleted here", arrived}));
}

TEST_F(OutputFormatsStoreTest, MergeThatChangesNothingAnswersNoneAndWritesNothing) {
    const OutputFormatsRecord stored({person(1, "A", day(5)), person(2, "B", day(5))},
                                     {{own(3), day(4)}});
    store.save(stored);
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Setting the file's time an hour back lets the test detect whether a later merge rewrote the
    // file.
    std::filesystem::last_write_time(store.file(), old);
    const auto linesBefore = log.captured().size();

    // The same record, and an older version of one of its formats.
    EXPECT_EQ(store.merge(stored), std::nullopt);
    // Format 1 from day 2 is older than the stored one from day 5, so the settled record equals
    // the stored record.
    EXPECT_EQ(store.merge(OutputFormatsRecord({person(1, "A before", day(2))}, {})), std::nullopt);
    EXPECT_EQ(std::filesystem::last_write_time(store.file()), old);
    // Neither info nor warning is logged when nothing changes and nothing is cut.
    EXPECT_EQ(log.captured().size(), linesBefore);

    const OutputFormatsRecord newer({person(2, "B renamed", day(6))}, {});
    // B from day 6 is newer than the stored day 5, so the rename wins and merge answers the
    // changed record.
    const auto merged = store.merge(newer);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->formats().at(0), person(2, "B renamed", day(6)));
    EXPECT_EQ(store.load(), merged);
}

TEST_F(OutputFormatsStoreTest, StoredDuplicatesAreAnsweredFoldedWithoutRewriting) {
    std::filesystem::create_directories(store.directory());
    // The duplicates are planted directly, so the folding seen by load can only come from read.
    put(store.file(), duplicated.data());
    EXPECT_EQ(store.load(), duplicated.deduplicated());
    EXPECT_EQ(contents(store.file()), duplicated.data());
}

TEST_F(OutputFormatsStoreTest, BadFileWarnsLoadsNoneAndIsReplacedByTheNextSave) {
    // Each entry is a file's bytes and a sentence about why the file is not a record: a
    // non-object, an extra key, text that is not JSON, and a bad removal.
    const std::pair<std::string, std::string> files[] = {
        {"[]", "the output formats are not exactly formats and removed"},
        {R"({"formats":[],"removed":{},"extra":1})",
         "the output formats are not exactly formats and removed"},
        {"not JSON", "the output formats are not JSON"},
        {R"({"formats":[],"removed":{"x":"2026"}})",
         "the output formats hold too many, a format twice or a removal that is not one"},
    };
    std::filesystem::create_directories(store.directory());
    for (const auto& [bytes, sentence] : files) {
        put(store.file(), bytes);
        // Cleared after put and before load, so only load's single warning is counted.
        log.clear();
        EXPECT_EQ(store.load(), std::nullopt) << bytes;
        const auto lines = log.captured();
        ASSERT_EQ(lines.size(), 1u) << bytes;
        EXPECT_EQ(lines[0].level, Level::warning);
        EXPECT_EQ(lines[0].area, "settings");
        EXPECT_EQ(lines[0].message.rfind(unreadable + ": KavriRulesError(", 0), 0u)
            << lines[0].message;
        // A failed read leaves the bad file untouched.
        EXPECT_EQ(contents(store.file()), bytes);

        const OutputFormatsRecord record({person(7, "Alone", day(1))}, {});
        // Nothing readable is stored, so save takes the deduplicating path; the one-format record
        // comes back unchanged and its data overwrites the bad bytes.
        EXPECT_EQ(store.save(record), record);
        EXPECT_EQ(contents(store.file()), record.data()) << bytes;
    }
}

TEST_F(OutputFormatsStoreTest, MissingFoldersAreCreated) {
    // Three folder levels are missing, and the first save must make them all.
    OutputFormatsStore deep(scratch / "a" / "b" / "c");
    const OutputFormatsRecord record({person(1, "A", day(1))}, {});
    EXPECT_EQ(deep.save(record), record);
    EXPECT_EQ(deep.load(), record);
}

TEST_F(OutputFormatsStoreTest, FailedWriteThrowsAndLogsNothing) {
    // A folder where the file belongs cannot be replaced by a file.
    std::filesystem::create_directories(store.file());
    log.clear();
    EXPECT_THROW(store.save(OutputFormatsRecord({person(1, "A", day(1))}, {})), SystemError);
    EXPECT_TRUE(log.captured().empty());
    // The directory is still there after the failure, so nothing was half replaced.
    EXPECT_TRUE(std::filesystem::is_directory(store.file()));
}

TEST_F(OutputFormatsStoreTest, ForgetTwice) {
    store.save(OutputFormatsRecord({person(1, "A", day(1))}, {}));
    log.clear();
    store.forget();
    // The second forget finds no file, yet it returns normally and logs again.
    store.forget();
    EXPECT_FALSE(std::filesystem::exists(store.file()));
    EXPECT_EQ(log.messages(Level::info),
              (std::vector<std::string>(2, "the output formats are deleted here")));
}

TEST_F(OutputFormatsStoreTest, FormatsCutByTheCapsAreWarnedAbout) {
    std::vector<OutputFormatRecord> full;
    // Thirty-two formats fill the format limit stated in the store's warning.
    for (int i = 0; i < 32; ++i) full.push_back(person(i, "Old " + std::to_string(i), day(1)));
    store.save(OutputFormatsRecord(full, {}));

    // The phone's newer record leads; the last of this computer's formats falls off.
    log.clear();
    // The incoming format from day 2 is newer than the stored ones from day 1, so it leads and one
    // stored format falls off. That gives 32 formats, with one format dropped and no removals
    // dropped.
    const auto merged = store.merge(OutputFormatsRecord({person(40, "New", day(2))}, {}));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->formats().size(), 32u);
    EXPECT_EQ(merged->formats().front().id(), own(40));
    EXPECT_EQ(log.messages(Level::warning),
              std::vector<std::string>{
                  "the merged output formats passed their limits; formats dropped: 1, removals "
                  "dropped: 0"});

    // Nothing changes, but the incoming format is dropped all the same: still told.
    log.clear();
    // A day-1 format does not make the cut, so the record stays as stored. merge answers none and
    // logs no info line, but the drop is still warned about.
    EXPECT_EQ(store.merge(OutputFormatsRecord({person(41, "Older", day(1))}, {})), std::nullopt);
    EXPECT_EQ(log.messages(Level::warning).size(), 1u);
    EXPECT_TRUE(log.messages(Level::info).empty());
}

}  // namespace
}  // namespace kavri::outputformatsstoretest
