/*
 * Drives RecordingsAppCalls end to end through its byte interface, with a real RecordingStore,
 * settings folder and deletion mark, each in its own scratch folder. The fixture's call helper
 * encodes JSON arguments the way the app does and collects the synchronous reply into result and
 * refusal. Helpers build PCM bytes and WAV files by patching the exported header. The tests then
 * check the files written, the audio the store keeps and the number of change notices. Some tests
 * run the unzip command through std::system to check the exported ZIP, so they need that tool
 * installed.
 */
#include "programs/kavri-recordings/RecordingsAppCalls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/models/SharedOpenRouterSettings.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-recordings/RecordingsExport.hpp"

namespace kavri::recordingsappcallstest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Thirty-two 'a' characters, which the store accepts as a recording id.
const std::string recordingID(32, 'a');

// Mirrors the reply's two halves, with the result already turned from bytes into text.
struct Answer {
    std::optional<std::string> result;
    std::optional<std::string> refusal;
};

Bytes pcm(std::size_t count) {
    Bytes bytes(count);
    // A varying pattern, 7, 38, 69, 100 and so on modulo 256, so a reordered, dropped or misplaced
    // byte changes the output.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

std::string fileText(const fs::path& path) {
    // Reads at most 1 << 26 bytes and refuses anything longer; the optional is dereferenced
    // unchecked, so an unreadable file fails the test.
    return *WholeFile::read(path, 1 << 26, WholeFile::Longer::refuse);
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A WAV file of the samples with the given rate and channels.
Bytes wav(const Bytes& samples, std::uint32_t rate, std::uint16_t channels) {
    // The exported header is always 48,000 Hz mono; the channel count, sample rate and block align
    // fields of the standard WAV layout are overwritten in place.
    Bytes header = RecordingsExport::wavHeader(static_cast<std::uint32_t>(samples.size()));
    header[22] = static_cast<std::uint8_t>(channels);
    for (int i = 0; i < 4; ++i) header[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    // Block align is two bytes per sample per channel, for example 4 for stereo.
    header[32] = static_cast<std::uint8_t>(2 * channels);
    header.insert(header.end(), samples.begin(), samples.end());
    return header;
}

// Members initialise in declaration order, so the store, the mark and the change counter all exist
// before calls is built from them.
struct RecordingsAppCallsTest : ::testing::Test {
    testing::ScratchFolder recordings;
    testing::ScratchFolder state;
    testing::ScratchFolder out;
    testing::ScratchFolder root;
    RecordingStore store{recordings.path()};
    int changes = 0;
    PersonDataDeletionMark deletion{root.path()};
    // The change callback only counts, so tests can check how many changes each call reports.
    RecordingsAppCalls calls{store, state.path(), deletion, [this] { ++changes; }};

    Answer call(const std::string& method, const Json& arguments) {
        // Encodes through DesktopRelayValues first, so binary values travel as they do from the
        // app and are decoded back in call.
        const std::string text = JsonWriter::plain(DesktopRelayValues::encode(arguments));
        Answer answer;
        // The reply runs before calls.call returns, which is what makes capturing answer by
        // reference here sound.
        calls.call(method, Bytes(text.begin(), text.end()), [&](auto result, auto refusal) {
            if (result) answer.result = std::string(result->begin(), result->end());
            answer.refusal = std::move(refusal);
        });
        return answer;
    }

    void keep(const Bytes& audio) {
        store.keepAudio(
            recordingID,
            [&, done = false]() mutable -> std::optional<Bytes> {
                if (done) return std::nullopt;
                done = true;
                return audio;
            },
            std::nullopt);
    }
};

TEST_F(RecordingsAppCallsTest, WriteRecordingWritesTheAudioAsWav) {
    const Bytes audio = pcm(4'800);
    keep(audio);
    const auto target = out.path() / "talk.wav";
    const Answer answer =
        call("writeRecording", {{"recordingId", recordingID}, {"path", target.string()}});
    // Result text "true" is the JSON boolean that Answer::done produces.
    EXPECT_EQ(answer.result, "true");
    const std::string written = fileText(target);
    // 4,800 PCM bytes are expected as the 44-byte header announcing 4,800 data bytes, followed by
    // the audio unchanged.
    Bytes expected = RecordingsExport::wavHeader(4'800);
    expected.insert(expected.end(), audio.begin(), audio.end());
    EXPECT_EQ(written, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(written.substr(0, 4), "RIFF");
    EXPECT_EQ(fs::directory_iterator(out.path())->path(), target);  // no temporary left
}

TEST_F(RecordingsAppCallsTest, WriteBundleWritesAZipThatUnzipAccepts) {
    keep(pcm(96'000));
    const auto target = out.path() / "bundle.zip";
    Json files = Json::array();
    // One entry with content and one empty entry, so a zero-length stored file is also checked.
    files.push_back({{"name", "notes.md"}, {"bytes", Json::binary({'#', ' ', 'h', 'i'})}});
    files.push_back({{"name", "transcript.txt"}, {"bytes", Json::binary({})}});
    const Answer answer = call("writeBundle", {{"recordingId", recordingID},
                                               {"path", target.string()},
                                               {"files", files},
                                               {"recordingName", "Meeting"},
                                               {"dosDate", 0x5A8F},
                                               {"dosTime", 0x6C20}});
    EXPECT_EQ(answer.result, "true");
    // unzip -t checks each entry against its CRC, so a wrong digest or size makes the command
    // fail.
    const std::string command = "unzip -tq '" + target.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string listing =
        "unzip -Z1 '" + target.string() + "' > '" + (out.path() / "list").string() + "'";
    ASSERT_EQ(std::system(listing.c_str()), 0);
    // The listing order shows the given files come first and the recording last, named from
    // recordingName with ".wav" added.
    EXPECT_EQ(fileText(out.path() / "list"), "notes.md\ntranscript.txt\nMeeting.wav\n");
}

TEST_F(RecordingsAppCallsTest, WriteFileReplacesTheTargetAtomically) {
    const auto target = out.path() / "notes.txt";
    // An existing file is replaced, not appended to: "old" becomes exactly "new".
    writeFile(target, {'o', 'l', 'd'});
    const Answer answer =
        call("writeFile", {{"path", target.string()}, {"bytes", Json::binary({'n', 'e', 'w'})}});
    EXPECT_EQ(answer.result, "true");
    EXPECT_EQ(fileText(target), "new");
}

TEST_F(RecordingsAppCallsTest, ImportKeepsMonoAndMixedStereoAudio) {
    const Bytes mono = pcm(960);
    writeFile(out.path() / "mono.wav", wav(mono, 48'000, 1));
    EXPECT_EQ(call("importFile",
                   {{"recordingId", recordingID}, {"path", (out.path() / "mono.wav").string()}})
                  .result,
              "true");
    // 960 bytes of mono PCM are kept as 960 bytes, and one change is reported.
    EXPECT_EQ(store.audioBytes(recordingID), 960);
    EXPECT_EQ(changes, 1);

    // Two frames: (100, 300) and (-4, 2) mix to 200 and -1.
    writeFile(out.path() / "stereo.wav", wav({100, 0, 44, 1, 0xFC, 0xFF, 2, 0}, 48'000, 2));
    EXPECT_EQ(call("importFile",
                   {{"recordingId", recordingID}, {"path", (out.path() / "stereo.wav").string()}})
                  .result,
              "true");
    Bytes kept;
    // Reads in pieces of up to 64 bytes, which here covers the four mixed bytes; the stereo import
    // replaced the earlier mono audio.
    store.readAudio(recordingID, 64, [&](std::span<const std::uint8_t> piece) {
        kept.insert(kept.end(), piece.begin(), piece.end());
    });
    // 200 is C8 00 and -1 is FF FF in little-endian 16-bit.
    EXPECT_EQ(kept, (Bytes{200, 0, 0xFF, 0xFF}));
}

TEST_F(RecordingsAppCallsTest, RefusalsKeepNothing) {
    // A 44,100 Hz file is refused although its layout matches the accepted ones, so the rate
    // itself is checked.
    writeFile(out.path() / "cd.wav", wav(pcm(400), 44'100, 2));
    writeFile(out.path() / "text.wav", {'h', 'e', 'l', 'l', 'o'});
    // The header announces far more data than the file holds, so the length is refused from the
    // header alone.
    Bytes long_ = RecordingsExport::wavHeader(2U * 691'200'001U);
    writeFile(out.path() / "long.wav", long_);
    const auto import = [&](const std::string& name) {
        return call("importFile",
                    {{"recordingId", recordingID}, {"path", (out.path() / name).string()}})
            .refusal;
    };
    EXPECT_EQ(import("cd.wav"), "import_not_audio");
    EXPECT_EQ(import("text.wav"), "import_not_audio");
    EXPECT_EQ(import("long.wav"), "import_too_long");
    EXPECT_EQ(import("missing.wav"), "import_failed");
    // The id check runs before the path is used, so the path here is never opened.
    EXPECT_EQ(call("importFile", {{"recordingId", "../x"}, {"path", "/tmp/a.wav"}}).refusal,
              "invalid");
    EXPECT_EQ(
        call("writeRecording", {{"recordingId", recordingID}, {"path", "relative.wav"}}).refusal,
        "invalid");
    // A valid id and path still answer "invalid" when no recording is kept under that id.
    EXPECT_EQ(call("writeRecording",
                   {{"recordingId", recordingID}, {"path", (out.path() / "x.wav").string()}})
                  .refusal,
              "invalid");
    // "bytes" given as a string instead of binary does not serve.
    EXPECT_EQ(call("writeFile", {{"path", (out.path() / "x").string()}, {"bytes", "text"}}).refusal,
              "invalid");
    EXPECT_EQ(call("startRecording", Json::object()).refusal, "unknown");
    EXPECT_FALSE(store.contains(recordingID));
    EXPECT_EQ(changes, 0);
    // The recordings folder stays empty, so no refused import leaves even a partial file behind.
    EXPECT_EQ(fs::directory_iterator(recordings.path()), fs::directory_iterator());
}

TEST_F(RecordingsAppCallsTest, DeleteAllAndKeyChangesAnswerTrue) {
    keep(pcm(10));
    // A non-empty argument object is refused and the kept recording survives it.
    EXPECT_EQ(call("deleteAllRecordings", {{"x", 1}}).refusal, "invalid");
    EXPECT_TRUE(store.contains(recordingID));
    EXPECT_EQ(call("deleteAllRecordings", Json::object()).result, "true");
    EXPECT_FALSE(store.contains(recordingID));
    EXPECT_EQ(changes, 1);

    // Saves settings with transcription on OpenRouter and a time an hour back, so the key change
    // has something to reset.
    SharedOpenRouterSettings({{"transcription", PrivateBetaStageBackend::openRouter}}, {},
                             std::optional<std::chrono::system_clock::time_point>(),
                             std::chrono::system_clock::now() - std::chrono::hours(1))
        .save(state.path());
    EXPECT_EQ(call("openRouterKeyChanged", {{"removed", true}}).result, "true");
    // A removed key puts every stage back on the computer.
    EXPECT_EQ(SharedOpenRouterSettings::load(state.path())->stages().at("transcription"),
              PrivateBetaStageBackend::computer);
    // Without "removed" the call is "invalid".
    EXPECT_EQ(call("openRouterKeyChanged", Json::object()).refusal, "invalid");
}

TEST_F(RecordingsAppCallsTest, WhileADeletionIsUnfinishedNoImportAndNoKeyChangeIsKept) {
    writeFile(out.path() / "mono.wav", wav(pcm(960), 48'000, 1));
    const Json import = {{"recordingId", recordingID},
                         {"path", (out.path() / "mono.wav").string()}};
    // An empty mark file is enough for the mark to count as an unfinished deletion.
    writeFile(deletion.file(), {});
    EXPECT_EQ(call("importFile", import).refusal, "refused");
    EXPECT_EQ(call("openRouterKeyChanged", {{"removed", false}}).refusal, "refused");
    EXPECT_FALSE(store.contains(recordingID));
    // No settings file appears, so the refused key change wrote nothing.
    EXPECT_FALSE(SharedOpenRouterSettings::load(state.path()).has_value());
    EXPECT_EQ(changes, 0);
    // A file written out of the companion is no data it keeps.
    const auto target = out.path() / "notes.txt";
    // writeFile does not ask the mark, so it still answers true.
    EXPECT_EQ(call("writeFile", {{"path", target.string()}, {"bytes", Json::binary({'n'})}}).result,
              "true");

    // With the mark removed, the same import succeeds and is the first reported change.
    fs::remove(deletion.file());
    EXPECT_EQ(call("importFile", import).result, "true");
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace kavri::recordingsappcallstest
