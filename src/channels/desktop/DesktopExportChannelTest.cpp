/*
 * Tests the export channel in three ways. A table drives answer with a fake save dialog, fake
 * writers and a fake placing step; each fake records a step line, so a row can check both the
 * calls made and the single reply. The relay writers run against a fake recordings program through
 * a real DesktopServiceConnection, checking the exact calls sent, the completions and the log
 * lines for each kind of answer. writeHere runs in a scratch folder and checks that a failed
 * write, whether from a throwing step, a missing folder or a file-size limit, leaves the earlier
 * file and no temporary file behind.
 */
#include "channels/desktop/DesktopExportChannel.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "channels/desktop/testing/FakeServiceProgram.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::desktopexportchanneltest {
namespace {

using Answer = DesktopChannelAnswer;
using Path = std::filesystem::path;
using Bytes = DesktopExportChannel::Bytes;

Json bytesOf(Bytes bytes) {
    return Json::binary(std::move(bytes));
}

Json bundleFile(const std::string& name) {
    // One bundle entry whose content is the single byte 1.
    return Json::object({{"name", name}, {"bytes", bytesOf({1})}});
}

TEST(DesktopExportChannelTest, Exports) {
    const auto invalid = Answer::failure(DesktopExportChannel::invalid());
    const auto saved = Answer::result(Json(true));
    struct Row {
        std::string name;
        std::string method;
        Json arguments;
        // The dialog picks this path unless a row sets it to none, which stands for a cancelled
        // panel. When placed is unset, the placing step stays empty.
        std::optional<Path> target = "/out/file";
        std::optional<DesktopChannelError> writeError = {};
        std::optional<bool> placed = {};
        std::vector<std::string> steps = {};
        Answer answer = Answer::result(Json(true));
    };
    const Json bundleBase = Json::object({{"fileName", "b.zip"},
                                          {"recordingId", "r1"},
                                          {"files", Json::array({bundleFile("n.md")})},
                                          {"dosDate", 1},
                                          {"dosTime", 2}});
    // Copies the valid bundle arguments, swaps in another "files" list and can add a
    // "recordingName", for rows that differ only in these parts.
    auto withFiles = [&](Json files, std::optional<std::string> name = {}) {
        auto map = bundleBase;
        map["files"] = std::move(files);
        if (name) map["recordingName"] = *name;
        return map;
    };
    const auto file = Json::object({{"fileName", "notes.md"}, {"bytes", bytesOf({7, 8})}});
    const auto audio = Json::object({{"recordingId", "r1"}, {"baseName", "Meeting"}});
    const std::vector<Row> rows = {
        {.name = "audio",
         .method = "exportAudio",
         .arguments = audio,
         .steps = {"save Meeting.wav", "recording r1 /out/file -"}},
        {.name = "audio cancelled",
         .method = "exportAudio",
         .arguments = audio,
         .target = std::nullopt,
         .steps = {"save Meeting.wav"},
         .answer = Answer::result(Json(false))},
        {.name = "audio without base name",
         .method = "exportAudio",
         .arguments = Json::object({{"recordingId", "r1"}}),
         .answer = invalid},
        {.name = "audio not a map",
         .method = "exportAudio",
         .arguments = Json(1),
         .answer = invalid},
        {.name = "file",
         .method = "exportFile",
         .arguments = file,
         .steps = {"save notes.md", "file /out/file 2"}},
        {.name = "file bytes as text",
         .method = "exportFile",
         .arguments = Json::object({{"fileName", "a"}, {"bytes", "x"}}),
         .answer = invalid},
        {.name = "file write fails",
         .method = "exportFile",
         .arguments = file,
         .writeError = DesktopExportChannel::failed(),
         .steps = {"save notes.md", "file /out/file 2"},
         .answer = Answer::failure(DesktopExportChannel::failed())},
        {.name = "file placed",
         .method = "exportFile",
         .arguments = file,
         .placed = true,
         .steps = {"save notes.md", "file /out/file 2", "place /out/file"}},
        {.name = "file not placed",
         .method = "exportFile",
         .arguments = file,
         .placed = false,
         .steps = {"save notes.md", "file /out/file 2", "place /out/file"},
         .answer = Answer::failure(DesktopExportChannel::failed())},
        {.name = "bundle",
         .method = "exportBundle",
         .arguments = bundleBase,
         .steps = {"save b.zip", "recording r1 /out/file 1"}},
        {.name = "bundle with a file without bytes",
         .method = "exportBundle",
         .arguments = withFiles(Json::array({bundleFile("a"), Json::object({{"name", "b"}})})),
         .answer = invalid},
        {.name = "bundle empty without a name",
         .method = "exportBundle",
         .arguments = withFiles(Json::array()),
         .answer = invalid},
        {.name = "bundle empty with a name",
         .method = "exportBundle",
         .arguments = withFiles(Json::array(), "Meeting"),
         .steps = {"save b.zip", "recording r1 /out/file 0"}},
        {.name = "bundle without recording",
         .method = "exportBundle",
         .arguments =
             [&] {
                 auto map = bundleBase;
                 map.erase("recordingId");
                 return map;
             }(),
         .answer = invalid},
    };
    // Every fake completes at once, so the steps and the reply are all in when answer returns. The
    // single-element answers vector checks that exactly one reply was sent.
    for (const auto& row : rows) {
        std::vector<std::string> steps;
        std::vector<Answer> answers;
        DesktopExportChannel::Place place;
        // The placing step is left empty unless the row sets placed, so finish replies straight
        // after the write.
        if (row.placed)
            place = [&](const Path& target, auto done) {
                steps.push_back("place " + target.string());
                done(*row.placed);
            };
        DesktopExportChannel::answer(
            row.method, row.arguments,
            [&](const std::string& name, auto done) {
                steps.push_back("save " + name);
                done(row.target);
            },
            [&](const std::string& id, const Path& target,
                const std::optional<DesktopBundle>& bundle, auto done) {
                // A step line holds the recording id, the target, and then the bundle's file count
                // or "-" when there is no bundle. For example, "bundle" records 1 and "bundle
                // empty with a name" records 0.
                steps.push_back("recording " + id + " " + target.string() + " " +
                                (bundle ? std::to_string(bundle->files.size()) : "-"));
                done(row.writeError);
            },
            [&](const Path& target, const Bytes& bytes, auto done) {
                steps.push_back("file " + target.string() + " " + std::to_string(bytes.size()));
                done(row.writeError);
            },
            place, [&](Answer answer) { answers.push_back(answer); });
        EXPECT_EQ(steps, row.steps) << row.name;
        EXPECT_EQ(answers, std::vector<Answer>{row.answer}) << row.name;
    }
}

TEST(DesktopExportChannelTest, RelayedWriters) {
    // Captures the log across every row, which is why the counts below only work because just the
    // last row logs.
    testing::CapturedLog log;
    const auto failed = DesktopExportChannel::failed();
    struct Row {
        std::string name;
        Answer relayAnswer;
        std::optional<DesktopChannelError> completion;
        std::size_t logLines;
    };
    // Each row has the fake program give the same answer to all three writes. logLines counts the
    // recording log line, written by the two recording writers; the file writer logs its own line
    // once, hence the count of logLines / 2 below.
    const std::vector<Row> rows = {
        {"written", Answer::result(Json(true)), std::nullopt, 0},
        {"false", Answer::result(Json(false)), failed, 0},
        {"nothing", Answer::result(), failed, 0},
        {"not implemented", Answer::notImplemented(), failed, 0},
        {"refused", Answer::failure(DesktopChannelError("disk_full")), failed, 2},
    };
    // Fields in the order files, recordingName, dosDate, dosTime, as the expected writeBundle call
    // shows.
    const DesktopBundle bundle{{{"a.md", {1, 2}}}, "Meeting", 3, 4};
    for (const auto& row : rows) {
        testing::FakeProgram program;
        program.answerFor = [&](const std::string&) { return row.relayAnswer; };
        auto hosting = std::make_shared<testing::OneClientHosting>();
        hosting->client = program.client;
        // The hosting hands out the fake program's client, so current() finds a client to call.
        auto connection = std::make_shared<DesktopServiceConnection>("kavri-recordings", hosting);
        testing::Arrivals<std::optional<DesktopChannelError>> done;
        auto complete = [&](std::optional<DesktopChannelError> error) { done.add(error); };
        DesktopExportChannel::relayWriter(connection)("r1", "/o/a.wav", std::nullopt, complete);
        DesktopExportChannel::relayWriter(connection)("r1", "/o/b.zip", bundle, complete);
        DesktopExportChannel::relayFileWriter(connection)("/o/n.md", {9}, complete);
        // The relay answers complete on another thread, so the test waits for three completions
        // and expects the same result for each, without assuming their order.
        for (const auto& error : done.await(3)) EXPECT_EQ(error, row.completion) << row.name;
        // Each call is recorded as channel, method and arguments. A binary value is serialised as
        // an object with its bytes and a null subtype.
        auto calls = program.calls.await(3);
        EXPECT_EQ(
            calls[0],
            R"(dk.ulvmarkhaven.kavri.desktop/recordings writeRecording {"recordingId":"r1","path":"/o/a.wav"})");
        EXPECT_EQ(
            calls[1],
            R"(dk.ulvmarkhaven.kavri.desktop/recordings writeBundle {"recordingId":"r1","path":"/o/b.zip","files":[{"name":"a.md","bytes":{"bytes":[1,2],"subtype":null}}],"dosDate":3,"dosTime":4,"recordingName":"Meeting"})");
        EXPECT_EQ(
            calls[2],
            R"(dk.ulvmarkhaven.kavri.desktop/recordings writeFile {"path":"/o/n.md","bytes":{"bytes":[9],"subtype":null}})");
        EXPECT_EQ(log.count("host: the recordings program did not write the recording: disk_full"),
                  row.logLines)
            << row.name;
        EXPECT_EQ(log.count("host: the recordings program did not write the export: disk_full"),
                  row.logLines / 2)
            << row.name;
    }

    // A hosting with no client set, so the writer finds no client and completes synchronously with
    // the recordings-unavailable error.
    auto nobody = std::make_shared<DesktopServiceConnection>(
        "kavri-recordings", std::make_shared<testing::OneClientHosting>());
    std::optional<DesktopChannelError> away;
    DesktopExportChannel::relayFileWriter(nobody)("/o/n.md", {9},
                                                  [&](auto error) { away = error; });
    EXPECT_EQ(away, DesktopChannelError("recordings_unavailable",
                                        "The recordings service did not answer."));
}

class DesktopExportWriteHereTest : public ::testing::Test {
  protected:
    std::optional<DesktopChannelError> write(const Bytes& bytes,
                                             const AtomicFileWriter::Step& step = {}) {
        // Starts from a sentinel error, so a writeHere that never calls done shows up as "not
        // called" rather than as success.
        std::optional<DesktopChannelError> result = DesktopChannelError("not called");
        DesktopExportChannel::writeHere(
            target, bytes, [&](auto error) { result = error; }, step);
        return result;
    }
    std::string content() {
        return WholeFile::read(target, 1 << 20, WholeFile::Longer::refuse).value_or("<none>");
    }
    // Counts everything in the scratch folder, so a leftover temporary file makes the count exceed
    // 1.
    std::size_t entries() {
        return std::distance(std::filesystem::directory_iterator(scratch.path()),
                             std::filesystem::directory_iterator());
    }

    testing::CapturedLog log;
    testing::ScratchFolder scratch;
    Path target = scratch / "notes.md";
};

TEST_F(DesktopExportWriteHereTest, WritesAndReplaces) {
    EXPECT_EQ(write({'o', 'l', 'd'}), std::nullopt);
    EXPECT_EQ(write({'n', 'e', 'w'}), std::nullopt);
    EXPECT_EQ(content(), "new");
    // A second write replaces the first, and the folder still holds only the target.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(DesktopExportWriteHereTest, AFailedWriteKeepsTheFileThatWasThere) {
    ASSERT_EQ(write({'o', 'l', 'd'}), std::nullopt);
    // The step throws after the temporary file is written but before it replaces the target.
    EXPECT_EQ(write({'n', 'e', 'w'}, [](const Path&) { throw std::runtime_error("cut off"); }),
              DesktopExportChannel::failed());
    EXPECT_EQ(content(), "old");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(log.count("host: the export was not saved"), 1u);

    EXPECT_EQ(DesktopExportChannel::failed(),
              [&] {
                  std::optional<DesktopChannelError> result;
                  // The parent folder does not exist, so the write fails before any step runs.
                  DesktopExportChannel::writeHere(scratch / "missing/x.md", {1},
                                                  [&](auto error) { result = error; });
                  return result;
              }()
                  .value());
}

TEST_F(DesktopExportWriteHereTest, AFullFileSystemKeepsTheFileThatWasThere) {
    ASSERT_EQ(write({'o', 'l', 'd'}), std::nullopt);
    // A file-size limit makes writes fail as on a full disk (EFBIG instead of ENOSPC).
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // A 1024-byte limit, against a 64 KiB write below, makes the write fail partway through.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write(Bytes(64 * 1024, 'x'));
    // The limit and the signal handler are restored right after that one write, so the reads and
    // checks that follow run without them.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(result, DesktopExportChannel::failed());
    EXPECT_EQ(content(), "old");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(log.count("host: the export was not saved"), 1u);
}

}  // namespace
}  // namespace kavri::desktopexportchanneltest
