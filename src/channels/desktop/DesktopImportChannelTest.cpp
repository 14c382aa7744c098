/*
 * Tests the import channel in two ways. A table drives `answer` through fake dialog, importer,
 * name and event callables, and checks both the order of the recorded steps and the single answer.
 * A second test drives `relayImporter` first with a hosting that has no client, then with a fake
 * program attached.
 */
#include "channels/desktop/DesktopImportChannel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/desktop/testing/FakeServiceProgram.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"

namespace kavri::desktopimportchanneltest {
namespace {

using Answer = DesktopChannelAnswer;
using Path = std::filesystem::path;

TEST(DesktopImportChannelTest, PickThenImport) {
    const auto failed = Answer::failure(DesktopImportChannel::failed());
    // Each row gives the arguments, what the panel returns, the optional display name, the
    // expected sequence of callback steps and the one expected answer.
    struct Row {
        std::string name;
        std::optional<Json> arguments;
        std::optional<Path> picked;
        std::optional<std::string> shownName;
        std::vector<std::string> steps;
        Answer answer;
    };
    const auto id = Json::object({{"recordingId", "r1"}});
    // The four rows with bad arguments expect no steps at all, which shows the panel is never
    // opened for them. The picked rows expect the dialog, then the event, then the import, in that
    // order.
    const std::vector<Row> rows = {
        {"empty id", Json::object({{"recordingId", ""}}), "/a.wav", {}, {}, failed},
        {"id not text", Json::object({{"recordingId", 1}}), "/a.wav", {}, {}, failed},
        {"no map", Json("r1"), "/a.wav", {}, {}, failed},
        {"absent", std::nullopt, "/a.wav", {}, {}, failed},
        {"cancelled", id, std::nullopt, {}, {"dialog"}, Answer::result(Json(nullptr))},
        {"picked",
         id,
         "/m/Talk.m4a",
         {},
         {"dialog", R"(picked {"type":"importPicked","recordingId":"r1","name":"Talk.m4a"})",
          "import r1 /m/Talk.m4a"},
         Answer::result(Json("imported"))},
        {"shown name",
         id,
         "/m/x",
         "Shown",
         {"dialog", R"(picked {"type":"importPicked","recordingId":"r1","name":"Shown"})",
          "import r1 /m/x"},
         Answer::result(Json("imported"))},
    };
    for (const auto& row : rows) {
        std::vector<std::string> steps;
        std::vector<Answer> answers;
        // Every fake completes synchronously, so `steps` and `answers` are complete by the time
        // `answer` returns.
        DesktopImportChannel::answer(
            row.arguments,
            [&](auto done) {
                steps.push_back("dialog");
                done(row.picked);
            },
            [&](const std::string& recordingId, const Path& file, auto reply) {
                steps.push_back("import " + recordingId + " " + file.string());
                reply(Answer::result(Json("imported")));
            },
            [&](const Path&) { return row.shownName; },
            [&](Json event) { steps.push_back("picked " + event.dump()); },
            [&](Answer answer) { answers.push_back(answer); });
        EXPECT_EQ(steps, row.steps) << row.name;
        // Comparing with a one-element vector also checks that reply ran exactly once.
        EXPECT_EQ(answers, std::vector<Answer>{row.answer}) << row.name;
    }
}

TEST(DesktopImportChannelTest, RelayedImporterPassesTheAnswerOn) {
    auto hosting = std::make_shared<testing::OneClientHosting>();
    auto importer = DesktopImportChannel::relayImporter(
        std::make_shared<DesktopServiceConnection>("kavri-recordings", hosting));
    testing::Arrivals<Answer> answers;
    importer("r1", "/m/a.wav", [&](Answer answer) { answers.add(answer); });
    // With no client attached yet, the importer answers the router's recordings-unavailable
    // failure without making any call.
    EXPECT_EQ(answers.await(1).front(),
              Answer::failure(DesktopChannelError("recordings_unavailable",
                                                  "The recordings service did not answer.")));

    testing::FakeProgram program;
    program.answerFor = [](const std::string&) {
        return Answer::failure(DesktopChannelError("import_not_audio"));
    };
    // Attaching the fake program's client lets the next import through. The refusal it returns
    // must arrive unchanged, and the recorded call shows the relayed method and its arguments.
    hosting->client = program.client;
    importer("r1", "/m/a.wav", [&](Answer answer) { answers.add(answer); });
    EXPECT_EQ(answers.await(2).back(), Answer::failure(DesktopChannelError("import_not_audio")));
    EXPECT_EQ(
        program.calls.await(1).front(),
        R"(dk.ulvmarkhaven.kavri.desktop/recordings importFile {"recordingId":"r1","path":"/m/a.wav"})");
}

}  // namespace
}  // namespace kavri::desktopimportchanneltest
