/*
 * Tests for TranscriptionBackendSnapshot: the exact encoded document and its round trip, which
 * edited documents decode refuses, the limits the constructor enforces, the 4,096-byte limit
 * measured on the escaped document, and, through a fixture, how current reads stage registries and
 * shared settings and how select writes stage files. The fixture keeps the fake engines in plain
 * vectors and builds fresh registries and stores on each call, so a test can edit those vectors
 * before calling current. Stage files and shared settings live in a scratch folder, and the models
 * folder stays empty.
 */
#include "backend/models/TranscriptionBackendSnapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::transcriptionbackendsnapshottest {
namespace {

using testing::FakeOutlineEngine;
using testing::FakeSpeakerEngine;
using testing::FakeTranscriptionEngine;
using Snapshot = TranscriptionBackendSnapshot;
using Backend = Snapshot::Backend;
using Helper = Snapshot::HelperModel;
using Purpose = Helper::Purpose;
using Availability = TranscriptionEngineAvailability;
using Invalid = PrivateBetaOperationError;
using Stage = PrivateBetaStageBackend;

constexpr auto installed = Availability::installed;
constexpr auto notInstalled = Availability::notInstalled;

// Each backend made here is installed and has the model identity "model/identity", which holds a
// slash so the encoded document shows "\/"; its size defaults to 10 bytes.
Backend backend(std::string id, std::vector<std::string> routes = {}, std::int64_t bytes = 10) {
    return {std::move(id), installed, "model/identity", bytes, std::move(routes)};
}

// Helpers are always notInstalled and 5 bytes by default; the caller decides which one is active,
// since each purpose present needs exactly one.
Helper helper(std::string id, Purpose purpose, bool active, std::int64_t bytes = 5) {
    return {std::move(id), purpose, notInstalled, bytes, active};
}

// True only when the step throws PrivateBetaOperationError with the invalidValue case; other
// errors do not count as refusals.
bool refused(const std::function<void()>& step) {
    return testing::thrownCase<Invalid>(step) == Invalid::Case::invalidValue;
}

// The base valid snapshot: the active local backend with one route, a cloud backend without
// routes, one active helper for each purpose, and a phone model for transcription only.
Snapshot sample() {
    return Snapshot("local:a",
                    {backend("local:a", {"local:x/one"}), backend("openrouter:openai/whisper-1")},
                    {helper("local:speakers/s", Purpose::speakers, true),
                     helper("local:outlines/n", Purpose::outlines, true)},
                    {{"transcription", "openai/whisper-1"}});
}

// The expected text shows keys sorted at every level, helper models under "models", ids under
// "id", and every "/" escaped.
TEST(TranscriptionBackendSnapshotTest, EncodeAndDecodeRoundTrip) {
    const Snapshot snapshot = sample();
    const std::string document = snapshot.encode();
    EXPECT_EQ(
        document,
        R"({"active":"local:a","backends":[{"availability":"installed","downloadBytes":10,)"
        R"("id":"local:a","modelIdentity":"model\/identity","routesTo":["local:x\/one"]},)"
        R"({"availability":"installed","downloadBytes":10,"id":"openrouter:openai\/whisper-1",)"
        R"("modelIdentity":"model\/identity","routesTo":[]}],"models":[{"active":true,)"
        R"("availability":"notInstalled","downloadBytes":5,"id":"local:speakers\/s",)"
        R"("purpose":"speakers"},{"active":true,"availability":"notInstalled",)"
        R"("downloadBytes":5,"id":"local:outlines\/n","purpose":"outlines"}],)"
        R"("phoneModels":{"transcription":"openai\/whisper-1"},)"
        R"("version":"kavri.transcription-backends.v1"})");
    EXPECT_EQ(Snapshot::decode(document), snapshot);
    // Any reader's spelling is accepted; only the values count.
    Json pretty = Json::parse(document);
    // A fractional size in a document written with bare slashes still decodes to the same
    // snapshot, because 10.9 is cut to 10 just as 12.99 becomes 12 below.
    pretty["backends"][0]["downloadBytes"] = 10.9;
    EXPECT_EQ(Snapshot::decode(JsonWriter::sortedBareSlashes(pretty)), snapshot);
}

// Each row changes one thing in a valid document and must be refused.
TEST(TranscriptionBackendSnapshotTest, DecodeRefusals) {
    const Json good = Json::parse(sample().encode());
    // Copies the good document, replaces the value at a JSON pointer, and writes it out in
    // platform style, so only the named edit differs.
    const auto edited = [&](const std::string& pointer, Json value) {
        Json copy = good;
        copy[Json::json_pointer(pointer)] = std::move(value);
        return JsonWriter::platformStyle(copy);
    };
    struct Row {
        const char* name;
        std::string document;
    };
    // Rows cover unknown keys at three levels, a version differing in number or letter case, sizes
    // beyond the signed 64-bit range (as a double and as an unsigned integer), negative sizes,
    // wrong types, unknown enum text, a phone model for speakers, an unlisted active id, 25 models
    // (one past maximumHelperModels), repeated keys, a non-object, empty input, and a compact
    // document padded with spaces to 4,097 bytes, refused on length alone.
    const std::vector<Row> rows = {
        {"extra top key", edited("/extra", 1)},
        {"extra backend key", edited("/backends/0/extra", 1)},
        {"extra model key", edited("/models/1/extra", true)},
        {"version v2", edited("/version", "kavri.transcription-backends.v2")},
        {"version upper case", edited("/version", "Kavri.transcription-backends.v1")},
        {"download 1e300", edited("/backends/0/downloadBytes", 1e300)},
        {"download 2^63", edited("/backends/0/downloadBytes", 9223372036854775808.0)},
        {"download past the signed range",
         edited("/backends/0/downloadBytes", std::uint64_t{9223372036854775808u})},
        {"negative backend download", edited("/backends/0/downloadBytes", -1)},
        {"negative model download", edited("/models/0/downloadBytes", -1)},
        {"download as text", edited("/models/0/downloadBytes", "5")},
        {"availability unknown", edited("/backends/1/availability", "installing")},
        {"purpose unknown", edited("/models/0/purpose", "notes")},
        {"active not a flag", edited("/models/0/active", 1)},
        {"route not text", edited("/backends/0/routesTo/0", 3)},
        {"phone model not text", edited("/phoneModels/outlines", nullptr)},
        {"phone model for speakers", edited("/phoneModels/speakers", "a/b")},
        {"active unlisted", edited("/active", "local:zzz")},
        {"25 models", edited("/models", Json(std::vector<Json>(25, good["models"][0])))},
        {"repeated key", R"({"version":"a","version":"b"})"},
        {"array at the top", "[]"},
        {"empty", ""},
        {"4,097 bytes", std::string(good.dump()) + std::string(4097 - good.dump().size(), ' ')},
    };
    for (const auto& row : rows)
        EXPECT_TRUE(refused([&] { Snapshot::decode(row.document); })) << row.name;
    // The fraction is dropped rather than the value refused: 12.99 decodes to 12.
    EXPECT_EQ(
        Snapshot::decode(edited("/backends/0/downloadBytes", 12.99)).backends()[0].downloadBytes,
        12);
}

TEST(TranscriptionBackendSnapshotTest, ConstructorInvariants) {
    // Returns a deferred construction so refused can catch the throw; the active id defaults to
    // "local:a", the id used by one and sixteen.
    const auto snapshot = [](std::vector<Backend> backends, std::vector<Helper> helpers,
                             Snapshot::PhoneModels phone = {}, std::string active = "local:a") {
        return [=] { Snapshot(active, backends, helpers, phone); };
    };
    const std::vector<Backend> one = {backend("local:a")};
    // Ids local:10 to local:25, with the first renamed "local:a" so the default active id is
    // listed.
    std::vector<Backend> sixteen;
    for (int index = 0; index < 16; ++index)
        sixteen.push_back(backend("local:" + std::to_string(index + 10)));
    sixteen[0].backendID = "local:a";
    // A seventeenth backend, one past maximumBackends.
    std::vector<Backend> seventeen = sixteen;
    seventeen.push_back(backend("local:zz"));
    // Twenty-four speaker helpers with only the first active, meeting the one-active-per-purpose
    // rule; the twenty-fifth added below is inactive and one past maximumHelperModels.
    std::vector<Helper> twentyFour;
    for (int index = 0; index < 24; ++index)
        twentyFour.push_back(
            helper("local:h" + std::to_string(index), Purpose::speakers, index == 0));
    std::vector<Helper> twentyFive = twentyFour;
    twentyFive.push_back(helper("local:h99", Purpose::speakers, false));
    struct Row {
        const char* name;
        std::function<void()> make;
        bool refused;
    };
    // The 96-byte id is "local:" (6 bytes) plus 90 letters, exactly maximumIdentifierBytes. A
    // negative backend size is accepted while a negative helper size is refused, and a snapshot
    // with no outline helpers passes because only purposes present need an active one.
    const std::vector<Row> rows = {
        {"one backend", snapshot(one, {}), false},
        {"no backends", snapshot({}, {}), true},
        {"16 backends", snapshot(sixteen, {}), false},
        {"17 backends", snapshot(seventeen, {}), true},
        {"repeated backend", snapshot({backend("local:a"), backend("local:a")}, {}), true},
        {"active unlisted", snapshot(one, {}, {}, "local:b"), true},
        {"96-byte id",
         snapshot({backend("local:" + std::string(90, 'i'))}, {}, {},
                  "local:" + std::string(90, 'i')),
         false},
        {"97-byte route", snapshot({backend("local:a", {std::string(97, 'r')})}, {}), true},
        {"8 routes", snapshot({backend("local:a", std::vector<std::string>(8, "local:r"))}, {}),
         false},
        {"9 routes", snapshot({backend("local:a", std::vector<std::string>(9, "local:r"))}, {}),
         true},
        {"route with a space", snapshot({backend("local:a", {"local:r s"})}, {}), true},
        {"negative backend size", snapshot({backend("local:a", {}, -1)}, {}), false},
        {"24 helpers", snapshot(one, twentyFour), false},
        {"25 helpers", snapshot(one, twentyFive), true},
        {"no notes at all", snapshot(one, {helper("local:s", Purpose::speakers, true)}), false},
        {"two notes active",
         snapshot(one, {helper("local:n1", Purpose::outlines, true),
                        helper("local:n2", Purpose::outlines, true)}),
         true},
        {"notes none active", snapshot(one, {helper("local:n1", Purpose::outlines, false)}), true},
        {"speakers none active",
         snapshot(one, {helper("local:s", Purpose::speakers, false),
                        helper("local:n1", Purpose::outlines, true)}),
         true},
        {"helper id of a backend", snapshot(one, {helper("local:a", Purpose::speakers, true)}),
         true},
        {"repeated helper",
         snapshot(one, {helper("local:s", Purpose::speakers, true),
                        helper("local:s", Purpose::outlines, true)}),
         true},
        {"negative helper size", snapshot(one, {helper("local:s", Purpose::speakers, true, -1)}),
         true},
        {"phone model for speakers", snapshot(one, {}, {{"speakers", "a/b"}}), true},
        {"phone model with a space", snapshot(one, {}, {{"outlines", "a b"}}), true},
        {"phone models", snapshot(one, {}, {{"outlines", "a/b"}, {"transcription", "c"}}), false},
    };
    for (const auto& row : rows) EXPECT_EQ(refused(row.make), row.refused) << row.name;
    // A negative backend size passes the constructor and encode, yet decode refuses the result, so
    // such a snapshot cannot make a round trip.
    const Snapshot negative("local:a", {backend("local:a", {}, -1)}, {}, {});
    EXPECT_TRUE(refused([&] { Snapshot::decode(negative.encode()); }));
}

// A snapshot whose document is bytes long, built from routes holding "/" (written "\/").
std::optional<Snapshot> ofLength(std::size_t bytes) {
    // Tries route counts from 0 to 128, filling the 16 backends eight routes at a time. Each route
    // has eight slashes, which add eight escape bytes to the document.
    for (std::size_t routes = 0; routes <= 16 * 8; ++routes) {
        std::vector<Backend> backends;
        for (std::size_t index = 0; index < 16; ++index) {
            std::vector<std::string> ids;
            for (std::size_t route = 0; route < 8 && index * 8 + route < routes; ++route)
                ids.push_back("local:a/b/c/d/e/f/g/h/" + std::to_string(route));
            backends.push_back(backend("local:" + std::to_string(index + 10), ids));
        }
        // Takes the first count whose document is at most the target and no more than 80 bytes
        // short of it.
        const std::size_t size = Snapshot("local:10", backends, {}, {}).encode().size();
        if (size > bytes || size + 80 < bytes) continue;
        // Pads the first model identity with 'x', which needs no escaping, so the document grows
        // by exactly bytes - size and reaches the target.
        backends[0].modelIdentity += std::string(bytes - size, 'x');
        return Snapshot("local:10", backends, {}, {});
    }
    // Reached only when no route count lands within 80 bytes of the target.
    return std::nullopt;
}

TEST(TranscriptionBackendSnapshotTest, DocumentLimitCountsEscapedSlashes) {
    const auto fits = ofLength(4096);
    ASSERT_TRUE(fits);
    const std::string document = fits->encode();
    EXPECT_EQ(document.size(), 4096u);
    // The document that fits must really contain escaped slashes, or the test would prove nothing
    // about counting them.
    EXPECT_NE(document.find("\\/"), std::string::npos);
    EXPECT_EQ(Snapshot::decode(document), *fits);
    auto over = fits->backends();
    over[1].routesTo.back() += "/";  // one more slash, two more bytes once escaped
    const Snapshot longer("local:10", over, {}, {});
    // One more slash brings the document to 4,098 bytes, so encode refuses it.
    EXPECT_TRUE(refused([&] { longer.encode(); }));
    // The same values written with bare slashes are at least 100 bytes shorter, so the limit is
    // counted on the escaped form.
    EXPECT_LE(JsonWriter::sortedBareSlashes(Json::parse(document)).size(), 4096u - 100);
}

class SnapshotStagesTest : public ::testing::Test {
  protected:
    // Maps each fake's own backendID to a factory that returns the same shared fake, so every
    // registry built from these vectors sees the same engine objects.
    template <typename Fake, typename Engine>
    static typename EngineRegistry<Engine>::Factories factories(
        const std::vector<std::shared_ptr<Fake>>& engines) {
        typename EngineRegistry<Engine>::Factories made;
        for (const auto& engine : engines) {
            const std::string id = engine->own.backendID;
            made.emplace(id, [engine] { return engine; });
        }
        return made;
    }

    // count extra installed fakes named local:n10 onwards are added on top of the three fixture
    // engines; the registry's default id is "local:parakeet".
    EngineRegistry<TranscriptionEngine> transcription(std::size_t count = 0) const {
        std::vector<std::shared_ptr<FakeTranscriptionEngine>> engines = transcriptionEngines;
        for (std::size_t index = 0; index < count; ++index)
            engines.push_back(
                std::make_shared<FakeTranscriptionEngine>("local:n" + std::to_string(index + 10)));
        return EngineRegistry<TranscriptionEngine>(
            "local:parakeet", std::nullopt, nullptr,
            factories<FakeTranscriptionEngine, TranscriptionEngine>(engines));
    }

    // Speaker registry defaulting to "local:speakers/one", with its active-backend store in the
    // state folder.
    std::optional<StageEngines<SpeakerIdentificationEngine>> speakers() const {
        return StageEngines<SpeakerIdentificationEngine>{
            EngineRegistry<SpeakerIdentificationEngine>(
                EngineStage::speakers, "local:speakers/one", std::nullopt, nullptr,
                factories<FakeSpeakerEngine, SpeakerIdentificationEngine>(speakerEngines)),
            ActiveBackendStore(state.path(), EngineStage::speakers)};
    }

    // Notes registry defaulting to the catalog's outline model, with its store in the state
    // folder.
    std::optional<StageEngines<OutlineGenerationEngine>> outlines() const {
        return StageEngines<OutlineGenerationEngine>{
            EngineRegistry<OutlineGenerationEngine>(
                EngineStage::outlines, std::string(ModelCatalog::outlineModelID), std::nullopt,
                nullptr, factories<FakeOutlineEngine, OutlineGenerationEngine>(notesEngines)),
            ActiveBackendStore(state.path(), EngineStage::outlines)};
    }

    // Uses a score of 80, no GPU engines, no kept choices and RouteSpeeds::none; passing false
    // leaves out that stage.
    Snapshot current(bool withSpeakers = true, bool withNotes = true) const {
        return Snapshot::current(transcription(), store, withSpeakers ? speakers() : std::nullopt,
                                 package, withNotes ? outlines() : std::nullopt, 80, {}, {},
                                 RouteSpeeds::none);
    }

    // Selects through freshly built registries at the current time, so the result shows up in the
    // state folder.
    void select(std::string_view id) const {
        Snapshot::select(id, transcription(), store, speakers(), package, outlines(),
                         std::chrono::system_clock::now());
    }

    // Reads a whole stage file from the state folder as bytes.
    std::string stageFile(const char* name) const {
        std::ifstream in(state / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // state holds the stage files and shared settings; models holds packages and stays empty.
    testing::ScratchFolder state;
    testing::ScratchFolder models;
    ActiveBackendStore store{state.path(), EngineStage::transcription};
    // Of the transcription fakes only "openrouter:a/cloud" is not installed, and select uses it to
    // test refusal.
    std::vector<std::shared_ptr<FakeTranscriptionEngine>> transcriptionEngines = {
        std::make_shared<FakeTranscriptionEngine>("local:parakeet"),
        std::make_shared<FakeTranscriptionEngine>("openrouter:b/cloud"),
        std::make_shared<FakeTranscriptionEngine>("openrouter:a/cloud", notInstalled)};
    // The second speaker fake is not installed; the cloud one is the only listed cloud speaker
    // backend.
    std::vector<std::shared_ptr<FakeSpeakerEngine>> speakerEngines = {
        std::make_shared<FakeSpeakerEngine>("local:speakers/one"),
        std::make_shared<FakeSpeakerEngine>("local:speakers/two", notInstalled),
        std::make_shared<FakeSpeakerEngine>("openrouter:s/cloud")};
    std::vector<std::shared_ptr<FakeOutlineEngine>> notesEngines = {
        std::make_shared<FakeOutlineEngine>(std::string(ModelCatalog::outlineModelID)),
        std::make_shared<FakeOutlineEngine>("openrouter:n/cloud")};
    // Package of the outline model in the empty models folder, which is why it shows as
    // notInstalled.
    std::optional<InstalledModelPackage> package =
        InstalledModelPackage(models.path(), *ModelCatalog::entry(ModelCatalog::outlineModelID));
};

TEST_F(SnapshotStagesTest, CurrentShowsEveryStage) {
    const Snapshot snapshot = current();
    EXPECT_EQ(snapshot.activeBackendID(), "local:parakeet");
    // Three backends are expected: parakeet first, then a/cloud before b/cloud.
    ASSERT_EQ(snapshot.backends().size(), 3u);
    EXPECT_EQ(snapshot.backends()[0].backendID, "local:parakeet");
    EXPECT_FALSE(snapshot.backends()[0].routesTo.empty());
    EXPECT_GT(snapshot.backends()[0].downloadBytes, 0);
    EXPECT_EQ(snapshot.backends()[1].backendID, "openrouter:a/cloud");
    EXPECT_EQ(snapshot.backends()[1].availability, notInstalled);
    EXPECT_TRUE(snapshot.backends()[1].routesTo.empty());
    const auto& helpers = snapshot.helperModels();
    // Five helpers: the three speaker fakes and the two notes fakes, with the outline model
    // fourth.
    ASSERT_EQ(helpers.size(), 5u);
    EXPECT_EQ(helpers[0], (Helper{"local:speakers/one", Purpose::speakers, installed, 0, true}));
    EXPECT_EQ(helpers[3].backendID, ModelCatalog::outlineModelID);
    EXPECT_EQ(helpers[3].availability, notInstalled);  // the package's state, not the engine's
    EXPECT_EQ(helpers[3].downloadBytes,
              ModelCatalog::entry(ModelCatalog::outlineModelID)->byteCount());
    EXPECT_TRUE(helpers[3].active);
    EXPECT_EQ(Snapshot::decode(snapshot.encode()), snapshot);

    // With the speaker and notes stages left out, only the outline package appears, and it is
    // marked active.
    const Snapshot packageOnly = current(false, false);
    ASSERT_EQ(packageOnly.helperModels().size(), 1u);
    EXPECT_EQ(packageOnly.helperModels()[0].purpose, Purpose::outlines);
    EXPECT_TRUE(packageOnly.helperModels()[0].active);
}

TEST_F(SnapshotStagesTest, SeventeenBackendsCannotBeShown) {
    // Three fixture engines plus 13 make 16, the most allowed; 14 more make 17, which the
    // constructor refuses.
    EXPECT_NO_THROW(Snapshot::current(transcription(13), store, std::nullopt, std::nullopt,
                                      std::nullopt, 80, {}, {}, RouteSpeeds::none));
    EXPECT_TRUE(refused([&] {
        Snapshot::current(transcription(14), store, std::nullopt, std::nullopt, std::nullopt, 80,
                          {}, {}, RouteSpeeds::none);
    }));
}

TEST_F(SnapshotStagesTest, PhonesUnlistedCloudModelsShowAsTheListedCloudBackend) {
    // All three stages are sent to the cloud with model names no registry lists.
    SharedOpenRouterSettings(
        {{"transcription", Stage::openRouter},
         {"speakers", Stage::openRouter},
         {"outlines", Stage::openRouter}},
        {{"transcription", "x/unlisted"}, {"speakers", "y/unlisted"}, {"outlines", "z/unlisted"}},
        std::nullopt, UtcMilliseconds{})
        .save(state.path());
    const Snapshot snapshot = current();
    // The active backend becomes the listed cloud transcription backend, even though it is not
    // installed.
    EXPECT_EQ(snapshot.activeBackendID(), "openrouter:a/cloud");
    std::vector<std::string> active;
    for (const auto& model : snapshot.helperModels()) {
        if (model.active) active.push_back(model.backendID);
    }
    // Each helper stage marks its listed cloud backend active instead of the local default.
    EXPECT_EQ(active, (std::vector<std::string>{"openrouter:s/cloud", "openrouter:n/cloud"}));
    // Phone models keep only transcription and outlines; the speakers name is dropped.
    EXPECT_EQ(snapshot.phoneModels(),
              (Snapshot::PhoneModels{{"outlines", "z/unlisted"}, {"transcription", "x/unlisted"}}));

    // Without any listed cloud speaker backend there is nothing to mark active.
    speakerEngines.pop_back();
    // With "openrouter:s/cloud" removed, no speaker helper is marked active, so the constructor
    // refuses.
    EXPECT_TRUE(refused([&] { current(); }));
}

TEST_F(SnapshotStagesTest, SelectRefusalsLeaveTheStageFilesAlone) {
    // Choosing a local speaker backend records the speakers stage as computer, while choosing a
    // cloud transcription backend records openRouter.
    select("local:speakers/one");
    select("openrouter:b/cloud");
    EXPECT_EQ(stageFile("active-speaker-backend"), "local:speakers/one");
    EXPECT_EQ(stageFile("active-transcription-backend"), "openrouter:b/cloud");
    const auto shared = SharedOpenRouterSettings::load(state.path());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->stages().at("transcription"), Stage::openRouter);
    EXPECT_EQ(shared->stages().at("speakers"), Stage::computer);

    using Case = CompanionBackendError::Case;
    const auto selectCase = [&](const char* id) {
        return testing::thrownCase<CompanionBackendError>([&] { select(id); });
    };
    // Each id not installed gives its own stage's error, and ids no registry lists give
    // unknownTranscriptionBackend.
    EXPECT_EQ(selectCase("local:speakers/two"), Case::speakerIdentificationUnavailable);
    EXPECT_EQ(selectCase(ModelCatalog::outlineModelID.data()), Case::outlineGenerationUnavailable);
    EXPECT_EQ(selectCase("openrouter:a/cloud"), Case::transcriptionBackendUnavailable);
    EXPECT_EQ(selectCase("local:unknown"), Case::unknownTranscriptionBackend);
    // An id with the cloud prefix that no registry lists is unknown too.
    EXPECT_EQ(selectCase("openrouter:only/the-maker"), Case::unknownTranscriptionBackend);
    // After every refusal the stage files, the missing outline file and the shared settings are
    // all unchanged.
    EXPECT_EQ(stageFile("active-speaker-backend"), "local:speakers/one");
    EXPECT_EQ(stageFile("active-transcription-backend"), "openrouter:b/cloud");
    EXPECT_FALSE(std::filesystem::exists(state / "active-outline-backend"));
    EXPECT_EQ(SharedOpenRouterSettings::load(state.path()), shared);

    // A cloud notes backend creates the outline stage file and records outlines as openRouter.
    select("openrouter:n/cloud");
    EXPECT_EQ(stageFile("active-outline-backend"), "openrouter:n/cloud");
    EXPECT_EQ(SharedOpenRouterSettings::load(state.path())->stages().at("outlines"),
              Stage::openRouter);
}

}  // namespace
}  // namespace kavri::transcriptionbackendsnapshottest
