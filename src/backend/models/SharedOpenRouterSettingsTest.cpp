/*
 * Tests the settings file through its public operations, each test in its own scratch state
 * folder. goodFile is a valid file as JSON, and with and without change it by JSON pointer or top
 * key, so each refusal row differs from it in one thing. kept builds a saved copy at a given
 * changedAt, and phoneSettings builds a phone record whose stages depend on whether it carries a
 * key.
 */
#include "backend/models/SharedOpenRouterSettings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::sharedopenroutersettingstest {
namespace {

using Settings = SharedOpenRouterSettings;
using Stage = PrivateBetaStageBackend;
using testing::ScratchFolder;

// Has the shape that answer accepts, since a keyed answer succeeds with it; the log test also
// searches every line for it.
const std::string phoneKey = "sk-or-v1-0123456789abcdef";

// Dereferences without checking, so only canonical time strings may be passed.
UtcMilliseconds at(const char* text) {
    return *PrivateBetaOperationUTC::date(text);
}

Json goodFile() {
    return Json::object({{"version", "kavri.shared-openrouter-settings.v1"},
                         {"stages", Json::object({{"transcription", "openrouter"},
                                                  {"speakers", "computer"},
                                                  {"outlines", "computer"}})},
                         {"models", Json::object({{"transcription", "openai/whisper-large-v3"},
                                                  {"speakers", nullptr},
                                                  {"outlines", nullptr}})},
                         {"modelsChangedAtUtc", "2026-01-02T03:04:05.000Z"},
                         {"changedAtUtc", "2026-01-02T03:04:06.000Z"}});
}

// json_pointer creates missing members, so "/extra" and "/stages/notes" add keys, while other
// pointers replace existing values.
Json with(Json json, const std::string& pointer, Json value) {
    json[Json::json_pointer(pointer)] = std::move(value);
    return json;
}

Json without(Json json, const std::string& key) {
    json.erase(key);
    return json;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Outlines always on the computer, one transcription model and no models time; only two sides and
// changedAt vary.
Settings kept(Stage transcription, Stage speakers, const char* changedAt) {
    return Settings(
        {{"transcription", transcription}, {"speakers", speakers}, {"outlines", Stage::computer}},
        {{"transcription", "openai/whisper-large-v3"}}, std::nullopt, at(changedAt));
}

// Without a key, transcription and outlines sit on the computer as well; the models time is fixed,
// so only changedAt orders one record against another.
PrivateBetaOpenRouterSettings phoneSettings(std::optional<std::string> key, const char* changedAt) {
    const Stage cloud = key ? Stage::openRouter : Stage::computer;
    return PrivateBetaOpenRouterSettings(
        std::move(key),
        {{"transcription", cloud}, {"speakers", Stage::computer}, {"outlines", cloud}},
        {{"outlines", "anthropic/claude-sonnet"}}, at("2026-03-01T00:00:00.000Z"), at(changedAt));
}

TEST(SharedOpenRouterSettingsTest, LoadRefusals) {
    ScratchFolder state;
    const std::string good = JsonWriter::platformStyle(goodFile());
    // padded grows the good bytes to 4097 with spaces inserted before the last character, and fits
    // grows them to exactly 4096, testing the limit from both sides.
    std::string padded = good;
    padded.insert(padded.size() - 1, std::string(4097 - good.size(), ' '));
    std::string fits = good;
    fits.insert(fits.size() - 1, std::string(4096 - good.size(), ' '));
    struct Row {
        const char* name;
        std::string bytes;
        bool loads;
    };
    const auto text = [](const Json& json) { return JsonWriter::platformStyle(json); };
    const std::vector<Row> rows = {
        {"good", good, true},
        {"4,096 bytes", fits, true},
        {"4,097 bytes", padded, false},
        {"models time null", text(with(goodFile(), "/modelsChangedAtUtc", nullptr)), true},
        {"extra key", text(with(goodFile(), "/extra", 1)), false},
        {"models time missing", text(without(goodFile(), "modelsChangedAtUtc")), false},
        {"other version", text(with(goodFile(), "/version", "kavri.shared-openrouter-settings.v2")),
         false},
        {"stage value", text(with(goodFile(), "/stages/speakers", "OpenRouter")), false},
        {"fourth stage", text(with(goodFile(), "/stages/notes", "computer")), false},
        {"model with a space", text(with(goodFile(), "/models/outlines", "a model")), false},
        {"models missing a stage",
         text(with(goodFile(), "/models",
                   Json::object({{"transcription", nullptr}, {"speakers", nullptr}}))),
         false},
        {"model a number", text(with(goodFile(), "/models/speakers", 3)), false},
        {"changed time not canonical", text(with(goodFile(), "/changedAtUtc", "2026-01-02")),
         false},
        {"models time a number", text(with(goodFile(), "/modelsChangedAtUtc", 5)), false},
        {"repeated key", R"({"version":"x","version":"y"})", false},
        {"not JSON", "version", false},
        {"empty", "", false},
    };
    // Each row overwrites the same file, so each load sees that row's bytes alone.
    for (const auto& row : rows) {
        writeFile(state / std::string(Settings::fileName), row.bytes);
        EXPECT_EQ(Settings::load(state.path()).has_value(), row.loads) << row.name;
    }
    // With no file, load gives none and isKept answers false.
    std::filesystem::remove(state / std::string(Settings::fileName));
    EXPECT_FALSE(Settings::load(state.path()));
    EXPECT_FALSE(Settings::isKept(state.path()));

    writeFile(state / std::string(Settings::fileName),
              text(with(goodFile(), "/modelsChangedAtUtc", nullptr)));
    // A null models time loads as none, while the other values load as written.
    const auto loaded = Settings::load(state.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->modelsChangedAt(), std::nullopt);
    EXPECT_EQ(loaded->changedAt(), at("2026-01-02T03:04:06.000Z"));
    EXPECT_EQ(loaded->stages().at("transcription"), Stage::openRouter);
    EXPECT_EQ(loaded->models(), Settings::Models({{"transcription", "openai/whisper-large-v3"}}));
}

TEST(SharedOpenRouterSettingsTest, SaveWritesSortedOwnerOnlyFileThatLoadsEqual) {
    ScratchFolder state;
    const auto time = std::chrono::system_clock::time_point(
        std::chrono::microseconds(1'767'323'045'123'600));  // 2026-01-02T03:04:05.1236 cuts to .123
    const Settings settings({{"transcription", Stage::openRouter},
                             {"speakers", Stage::computer},
                             {"outlines", Stage::computer}},
                            {{"transcription", "openai/whisper-large-v3"}}, time, time);
    EXPECT_EQ(settings.changedAt(), at("2026-01-02T03:04:05.123Z"));
    settings.save(state.path());
    // The expected bytes show every level sorted, the stages without a model written as null, and
    // the slash in the model name escaped.
    EXPECT_EQ(
        readFile(state / std::string(Settings::fileName)),
        R"({"changedAtUtc":"2026-01-02T03:04:05.123Z","models":{"outlines":null,"speakers":null,)"
        R"("transcription":"openai\/whisper-large-v3"},"modelsChangedAtUtc":"2026-01-02T03:04:05.123Z",)"
        R"("stages":{"outlines":"computer","speakers":"computer","transcription":"openrouter"},)"
        R"("version":"kavri.shared-openrouter-settings.v1"})");
    struct stat info {};
    ASSERT_EQ(::stat((state / std::string(Settings::fileName)).c_str(), &info), 0);
    // The saved file is readable and writable by the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Equal after loading, since both times were already cut to milliseconds.
    EXPECT_EQ(Settings::load(state.path()), settings);
    EXPECT_TRUE(Settings::isKept(state.path()));
}

TEST(SharedOpenRouterSettingsTest, ChangesHereMoveTheTimeForward) {
    ScratchFolder state;
    kept(Stage::computer, Stage::computer, "2026-05-01T10:00:00.000Z").save(state.path());
    const auto keptTime = at("2026-05-01T10:00:00.000Z");
    // Example: kept at 10:00:00.000, choosing at that same time saves .001, choosing an hour
    // earlier saves .002, and choosing five seconds later saves 10:00:05.000.
    Settings::choose("openrouter:openai/whisper-large-v3", EngineStage::transcription, state.path(),
                     keptTime);
    auto now = Settings::load(state.path());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->changedAt(), keptTime + std::chrono::milliseconds(1));
    EXPECT_EQ(now->stages().at("transcription"), Stage::openRouter);
    // Models stay as kept; choosing a cloud id records only the side.
    EXPECT_EQ(now->models(), Settings::Models({{"transcription", "openai/whisper-large-v3"}}));

    // An earlier clock still moves forward; a later one is taken as it is.
    Settings::choose("local:parakeet", EngineStage::transcription, state.path(),
                     keptTime - std::chrono::hours(1));
    now = Settings::load(state.path());
    EXPECT_EQ(now->changedAt(), keptTime + std::chrono::milliseconds(2));
    EXPECT_EQ(now->stages().at("transcription"), Stage::computer);
    Settings::choose("openrouter:x/y", EngineStage::speakers, state.path(),
                     keptTime + std::chrono::seconds(5));
    now = Settings::load(state.path());
    EXPECT_EQ(now->changedAt(), keptTime + std::chrono::seconds(5));
    EXPECT_EQ(now->stages().at("speakers"), Stage::openRouter);

    // At 10:00:00.000 the clock is behind the kept 10:00:05.000, so the save is at 10:00:05.001.
    Settings::keyChanged(true, state.path(), keptTime);
    now = Settings::load(state.path());
    EXPECT_EQ(now->changedAt(), keptTime + std::chrono::milliseconds(5001));
    for (const auto& entry : now->stages()) EXPECT_EQ(entry.second, Stage::computer);
    // Removing the key moves every stage to the computer but keeps the single kept model.
    EXPECT_EQ(now->models().size(), 1u);
}

TEST(SharedOpenRouterSettingsTest, FirstChangeStartsFromTheActiveBackendFiles) {
    ScratchFolder state;
    // Without a kept file the start comes from the active-backend files. The speaker file names a
    // cloud id; the 311-byte outline file is beyond the read limit and counts as the computer; the
    // transcription file is missing and counts as the computer too.
    writeFile(state / "active-speaker-backend", "openrouter:google/gemini-2.5-flash");
    writeFile(state / "active-outline-backend", "openrouter:" + std::string(300, 'a'));
    Settings::keyChanged(false, state.path(), at("2026-01-01T00:00:00.000Z"));
    const auto made = Settings::load(state.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->stages(), Settings::Stages({{"transcription", Stage::computer},
                                                {"speakers", Stage::openRouter},
                                                {"outlines", Stage::computer}}));
    EXPECT_TRUE(made->models().empty());
    EXPECT_EQ(made->modelsChangedAt(), std::nullopt);
    // The zero start time lets the present time be taken as it is.
    EXPECT_EQ(made->changedAt(), at("2026-01-01T00:00:00.000Z"));
}

TEST(SharedOpenRouterSettingsTest, ApplyTakesOnlyStrictlyNewerPhoneSettings) {
    ScratchFolder state;
    testing::CapturedLog log;
    kept(Stage::computer, Stage::computer, "2026-05-01T10:00:00.000Z").save(state.path());
    std::vector<std::string> calls;
    bool keyKept = true;
    const auto storeKey = [&](const std::string& key) {
        calls.push_back("store " + key);
        return keyKept;
    };
    const auto removeKey = [&] {
        calls.push_back("remove");
        return false;
    };

    // No phone record, and a phone record with an equal time, both leave the key functions
    // uncalled and the file unchanged.
    Settings::apply(std::nullopt, state.path(), storeKey, removeKey);
    Settings::apply(phoneSettings(phoneKey, "2026-05-01T10:00:00.000Z"), state.path(), storeKey,
                    removeKey);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(Settings::load(state.path())->changedAt(), at("2026-05-01T10:00:00.000Z"));

    // storeKey now refuses; apply still saves the newer settings and logs a warning.
    keyKept = false;
    Settings::apply(phoneSettings(phoneKey, "2026-05-01T10:00:00.001Z"), state.path(), storeKey,
                    removeKey);
    EXPECT_EQ(calls, std::vector<std::string>{"store " + phoneKey});
    auto now = Settings::load(state.path());
    EXPECT_EQ(now->changedAt(), at("2026-05-01T10:00:00.001Z"));
    EXPECT_EQ(now->stages().at("outlines"), Stage::openRouter);
    EXPECT_EQ(now->models(), Settings::Models({{"outlines", "anthropic/claude-sonnet"}}));
    EXPECT_EQ(now->modelsChangedAt(), at("2026-03-01T00:00:00.000Z"));

    // A keyless phone record calls removeKey, whose refusal adds the second warning, and outlines
    // move to the computer.
    Settings::apply(phoneSettings(std::nullopt, "2026-05-01T10:00:00.002Z"), state.path(), storeKey,
                    removeKey);
    EXPECT_EQ(calls.back(), "remove");
    EXPECT_EQ(Settings::load(state.path())->stages().at("outlines"), Stage::computer);
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              (std::vector<std::string>{
                  "the phone's OpenRouter key was not kept on this computer",
                  "the OpenRouter key the phone removed could not be removed here"}));
    // No logged line contains the key.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(phoneKey), std::string::npos);

    ScratchFolder empty;
    // With no kept file, even a phone record from long ago is saved.
    Settings::apply(phoneSettings(phoneKey, "2020-01-01T00:00:00.000Z"), empty.path(), storeKey,
                    removeKey);
    EXPECT_TRUE(Settings::isKept(empty.path()));
}

TEST(SharedOpenRouterSettingsTest, AnswerOnlyWhenNewerAndWithoutAKeyAllOnTheComputer) {
    ScratchFolder state;
    const auto noKey = [] { return std::optional<std::string>(); };
    const auto withKey = [] { return std::optional<std::string>(phoneKey); };
    // Nothing kept means no answer.
    EXPECT_FALSE(Settings::answer(std::nullopt, state.path(), withKey));

    kept(Stage::openRouter, Stage::openRouter, "2026-05-01T10:00:00.000Z").save(state.path());
    // Without a stored key every stage shows the computer, while the kept file still holds
    // openRouter for speakers.
    const auto bare = Settings::answer(std::nullopt, state.path(), noKey);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->key(), std::nullopt);
    for (const auto& entry : bare->stages()) EXPECT_EQ(entry.second, Stage::computer);
    EXPECT_EQ(bare->models(), Settings::Models({{"transcription", "openai/whisper-large-v3"}}));
    EXPECT_EQ(Settings::load(state.path())->stages().at("speakers"), Stage::openRouter);

    // A phone copy one millisecond older gets the kept stages, the stored key and the kept time.
    const auto keyed = Settings::answer(phoneSettings(std::nullopt, "2026-05-01T09:59:59.999Z"),
                                        state.path(), withKey);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->key(), phoneKey);
    EXPECT_EQ(keyed->stages().at("speakers"), Stage::openRouter);
    EXPECT_EQ(keyed->changedAt(), at("2026-05-01T10:00:00.000Z"));

    // An equal time gives no answer, and a stored key "short" fails the key shape and gives none.
    EXPECT_FALSE(Settings::answer(phoneSettings(std::nullopt, "2026-05-01T10:00:00.000Z"),
                                  state.path(), withKey));
    EXPECT_FALSE(Settings::answer(std::nullopt, state.path(),
                                  [] { return std::optional<std::string>("short"); }));
}

TEST(SharedOpenRouterSettingsTest, RequireRunnable) {
    ScratchFolder state;
    const auto refusal = [&] {
        return testing::thrownCase<CompanionBackendError>([&] {
            Settings::requireRunnable("speakers", "local:speakers/nemotron-3-diarization",
                                      state.path());
        });
    };
    // No file: the stage runs wherever backendID points.
    EXPECT_EQ(refusal(), std::nullopt);
    kept(Stage::computer, Stage::openRouter, "2026-05-01T10:00:00.000Z").save(state.path());
    // Speakers is kept on openRouter and the id is local, so the call is refused.
    EXPECT_EQ(refusal(), CompanionBackendError::Case::openRouterUnavailable);
    // A cloud id passes on openRouter, and a local id passes on a stage kept on the computer.
    Settings::requireRunnable("speakers", "openrouter:google/gemini", state.path());
    Settings::requireRunnable("transcription", "local:parakeet", state.path());
    kept(Stage::computer, Stage::computer, "2026-05-01T10:00:00.000Z").save(state.path());
    EXPECT_EQ(refusal(), std::nullopt);
}

TEST(SharedOpenRouterSettingsTest, EndLeavesAMarkerUntilTheKeyIsGone) {
    ScratchFolder state;
    kept(Stage::openRouter, Stage::computer, "2026-05-01T10:00:00.000Z").save(state.path());
    // Without a marker, endPending answers true and never calls removeKey.
    EXPECT_TRUE(Settings::endPending(state.path(), [] {
        ADD_FAILURE() << "no end is pending";
        return true;
    }));
    // A refused removal keeps the settings file and writes an empty, owner-only marker.
    EXPECT_FALSE(Settings::end(state.path(), [] { return false; }));
    EXPECT_TRUE(Settings::isKept(state.path()));
    EXPECT_TRUE(Settings::hasPendingEnd(state.path()));
    EXPECT_EQ(readFile(state / std::string(Settings::pendingEndFileName)), "");
    struct stat info {};
    ASSERT_EQ(::stat((state / std::string(Settings::pendingEndFileName)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // While removal keeps failing, the marker stays and endPending answers false; once removal
    // succeeds, both files are gone.
    EXPECT_FALSE(Settings::endPending(state.path(), [] { return false; }));
    EXPECT_TRUE(Settings::hasPendingEnd(state.path()));
    EXPECT_TRUE(Settings::endPending(state.path(), [] { return true; }));
    EXPECT_FALSE(Settings::isKept(state.path()));
    EXPECT_FALSE(Settings::hasPendingEnd(state.path()));
}

}  // namespace
}  // namespace kavri::sharedopenroutersettingstest
