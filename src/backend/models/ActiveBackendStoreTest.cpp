/*
 * Tests how ActiveBackendStore resolves a stage's backend from the contents of its file and the
 * shared OpenRouter settings. It also checks the one-time warnings, select's listing check and
 * file mode, and read errors, along with EngineRegistry's lookup, listing and construction
 * refusals. Each test builds registries of fake engines in a scratch folder. The table test
 * rewrites the file and the shared settings for every row, then compares the resolved id and the
 * captured log lines. Warnings are remembered for the life of the process, so the tests keep their
 * own record of texts already warned about.
 */
#include "backend/models/ActiveBackendStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::activebackendstoretest {
namespace {

using testing::FakeSpeakerEngine;
using testing::FakeTranscriptionEngine;
using testing::ScratchFolder;
using Stage = PrivateBetaStageBackend;

// "local:" is 6 bytes plus 250, giving exactly maximumBytes. This is the longest id the store
// accepts, and adding one byte makes it unreadable.
const std::string longListedID = "local:" + std::string(250, 'x');  // 256 bytes
const std::string standardCloud = "openrouter:openai/whisper-1";

// Default "local:a", the standard cloud id, a maker for any "openrouter:" slug, and five listed
// ids. The maker lets engine() build unlisted cloud ids, yet the store still refuses a file that
// names one ("cloud only by the maker").
EngineRegistry<TranscriptionEngine> transcriptionRegistry() {
    const auto make = [](std::string id) {
        return [id] { return std::make_shared<FakeTranscriptionEngine>(id); };
    };
    return EngineRegistry<TranscriptionEngine>(
        "local:a", standardCloud,
        [](const std::string& slug) {
            return std::make_shared<FakeTranscriptionEngine>("openrouter:" + slug);
        },
        {{"local:a", make("local:a")},
         {"local:b", make("local:b")},
         {longListedID, make(longListedID)},
         {standardCloud, make(standardCloud)},
         {"openrouter:zz/last", make("openrouter:zz/last")}});
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Shared { none, computer, cloudWithModel, cloudWithoutModel };

// Removes any earlier settings file first so a row never inherits the previous row's settings. All
// three stages go to one side, and models are written only for cloudWithModel.
void share(const std::filesystem::path& state, Shared shared) {
    std::filesystem::remove(state / std::string(SharedOpenRouterSettings::fileName));
    if (shared == Shared::none) return;
    const Stage side = shared == Shared::computer ? Stage::computer : Stage::openRouter;
    SharedOpenRouterSettings::Models models;
    if (shared == Shared::cloudWithModel) models = {{"transcription", "x/m"}, {"speakers", "y/n"}};
    SharedOpenRouterSettings({{"transcription", side}, {"speakers", side}, {"outlines", side}},
                             models, std::nullopt, UtcMilliseconds{})
        .save(state);
}

// The process-wide warning memory outlives a test; this mirrors it for the texts these tests
// store, so that a repeated run expects no second warning.
std::set<std::string>& warnedAlready() {
    static std::set<std::string> warned;
    return warned;
}

TEST(ActiveBackendStoreTest, FileContentsAgainstSharedSettings) {
    ScratchFolder state;
    const auto registry = transcriptionRegistry();
    const ActiveBackendStore store(state.path(), EngineStage::transcription);
    EXPECT_EQ(store.file(), state / "active-transcription-backend");
    // shown stays empty for rows that must log nothing.
    struct Row {
        const char* name;
        std::optional<std::string> file;
        Shared shared;
        std::string active;
        std::optional<std::string> shown;  // the text a warning shows, if the file warns
    };
    // Order matters: "same unlisted again" expects no line because the row before it has already
    // warned about the same text.
    const std::vector<Row> rows = {
        {"no file", std::nullopt, Shared::none, "local:a", std::nullopt},
        {"listed", "local:b", Shared::none, "local:b", std::nullopt},
        {"256 bytes listed", longListedID, Shared::none, longListedID, std::nullopt},
        {"257 bytes", longListedID + "x", Shared::none, "local:a", "unreadable"},
        {"trailing line break", "local:b\n", Shared::none, "local:a", "unreadable"},
        {"not UTF-8", "local:\xff", Shared::none, "local:a", "unreadable"},
        {"unlisted", "local:unlisted-one", Shared::none, "local:a", "local:unlisted-one"},
        {"same unlisted again", "local:unlisted-one", Shared::none, "local:a",
         "local:unlisted-one"},
        {"other unlisted", "local:unlisted-two", Shared::none, "local:a", "local:unlisted-two"},
        {"cloud only by the maker", "openrouter:x/m", Shared::none, "local:a", "openrouter:x/m"},
        {"listed cloud", standardCloud, Shared::none, standardCloud, std::nullopt},
        {"listed cloud, shared computer", standardCloud, Shared::computer, "local:a", std::nullopt},
        {"local, shared computer", "local:b", Shared::computer, "local:b", std::nullopt},
        {"local, shared cloud model", "local:b", Shared::cloudWithModel, "openrouter:x/m",
         std::nullopt},
        {"listed cloud, shared cloud model", standardCloud, Shared::cloudWithModel,
         "openrouter:x/m", std::nullopt},
        {"local, shared cloud", "local:b", Shared::cloudWithoutModel, standardCloud, std::nullopt},
        {"own cloud, shared cloud", "openrouter:zz/last", Shared::cloudWithoutModel,
         "openrouter:zz/last", std::nullopt},
        {"no file, shared cloud", std::nullopt, Shared::cloudWithoutModel, standardCloud,
         std::nullopt},
    };
    // One store object serves every row, which relies on it reading the file anew on each call.
    for (const auto& row : rows) {
        // Capturing a fresh log for each row makes the comparison cover only that row's lines.
        testing::CapturedLog log;
        std::filesystem::remove(store.file());
        if (row.file) writeFile(store.file(), *row.file);
        share(state.path(), row.shared);
        EXPECT_EQ(store.activeBackendID(registry), row.active) << row.name;
        std::vector<std::string> expected;
        // Three rows show "unreadable". Only "257 bytes" expects a line, because "trailing line
        // break" and "not UTF-8" find the text already in the set, just as the store's own set
        // does.
        if (row.shown && warnedAlready().insert(*row.shown).second)
            expected.push_back("engines: active-transcription-backend names " + *row.shown +
                               ", which this version does not list; the stage's default runs");
        EXPECT_EQ(log.lines(), expected) << row.name;
    }
}

TEST(ActiveBackendStoreTest, StagesWithoutAStandardCloudKeepTheirOwnChoice) {
    ScratchFolder state;
    // The speaker registry has no standard cloud id. With cloud settings but no model, the stored
    // "local:t" therefore stays.
    const EngineRegistry<SpeakerIdentificationEngine> speakers(
        EngineStage::speakers, "local:s", std::nullopt,
        [](const std::string& slug) { return std::make_shared<FakeSpeakerEngine>(slug); },
        {{"local:s", [] { return std::make_shared<FakeSpeakerEngine>("local:s"); }},
         {"local:t", [] { return std::make_shared<FakeSpeakerEngine>("local:t"); }}});
    const StageEngines<SpeakerIdentificationEngine> engines{
        speakers, ActiveBackendStore(state.path(), EngineStage::speakers)};
    writeFile(state / "active-speaker-backend", "local:t");
    share(state.path(), Shared::cloudWithoutModel);
    EXPECT_EQ(engines.activeBackendID(), "local:t");
    share(state.path(), Shared::cloudWithModel);
    EXPECT_EQ(engines.activeBackendID(), "openrouter:y/n");
    // This engine comes from the maker, which was given the bare slug, so its backendID is "y/n"
    // rather than the full id.
    EXPECT_EQ(engines.active()->provenance().backendID, "y/n");  // the cloud maker's engine
}

TEST(ActiveBackendStoreTest, SelectStoresOnlyListedIDs) {
    ScratchFolder state;
    const auto registry = transcriptionRegistry();
    const ActiveBackendStore store(state.path(), EngineStage::transcription);
    store.select("local:b", registry);
    EXPECT_EQ(readFile(store.file()), "local:b");
    struct stat info {};
    ASSERT_EQ(::stat(store.file().c_str(), &info), 0);
    // select leaves the file readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(store.activeBackendID(registry), "local:b");
    // The empty id is refused too, and after each refusal the file still holds "local:b".
    for (const char* refused : {"local:unlisted", "openrouter:x/m", ""}) {
        EXPECT_EQ(
            testing::thrownCase<CompanionBackendError>([&] { store.select(refused, registry); }),
            CompanionBackendError::Case::unknownTranscriptionBackend)
            << refused;
        EXPECT_EQ(readFile(store.file()), "local:b");
    }
    // select does not create a missing folder: it throws and the folder stays absent.
    const ActiveBackendStore missingFolder(state / "absent", EngineStage::transcription);
    EXPECT_ANY_THROW(missingFolder.select("local:b", registry));
    EXPECT_FALSE(std::filesystem::exists(state / "absent"));
}

TEST(ActiveBackendStoreTest, UnreadableFileIsAnError) {
    ScratchFolder state;
    const ActiveBackendStore store(state.path(), EngineStage::transcription);
    // A directory at the file's path exists but cannot be read as a file. activeBackendID
    // therefore throws rather than returning the default.
    std::filesystem::create_directory(store.file());
    EXPECT_THROW(store.activeBackendID(transcriptionRegistry()), SystemError);
}

TEST(EngineRegistryTest, LookupListingAndRefusals) {
    const auto registry = transcriptionRegistry();
    EXPECT_EQ(registry.backendIDs(),
              (std::vector<std::string>{"local:a", "local:b", longListedID, standardCloud,
                                        "openrouter:zz/last"}));
    EXPECT_EQ(registry.stage(), EngineStage::transcription);
    EXPECT_EQ(registry.engine("local:b")->provenance().backendID, "local:b");
    EXPECT_EQ(registry.engine("openrouter:x/m")->provenance().backendID, "openrouter:x/m");
    // An empty slug, a slug with a space and an unknown prefix are all refused, even though the
    // registry has a maker.
    for (const char* unknown : {"local:c", "openrouter:", "openrouter:a b", "other:x"}) {
        EXPECT_EQ(testing::thrownCase<CompanionBackendError>([&] { registry.engine(unknown); }),
                  CompanionBackendError::Case::unknownTranscriptionBackend)
            << unknown;
    }
    // listed maps an unlisted cloud id to the standard cloud id, and passes listed ids and local
    // ids through unchanged.
    EXPECT_EQ(registry.listed("openrouter:unlisted/model"), standardCloud);
    EXPECT_EQ(registry.listed("openrouter:zz/last"), "openrouter:zz/last");
    EXPECT_EQ(registry.listed("local:unlisted"), "local:unlisted");
    EXPECT_EQ(BackendListing::chosenBackendID("a/b"), "openrouter:a/b");
    EXPECT_EQ(BackendListing::chosenBackendID(std::nullopt), std::nullopt);
    EXPECT_EQ(OpenRouterBackendID::slug("openrouter:a/b"), "a/b");
    // A slug of 257 characters yields no slug.
    EXPECT_EQ(OpenRouterBackendID::slug("openrouter:" + std::string(257, 'm')), std::nullopt);

    // An outline registry with no maker and no standard cloud id: listed still passes a cloud id
    // through, but engine() refuses it.
    const EngineRegistry<OutlineGenerationEngine> notes(
        EngineStage::outlines, "local:n", std::nullopt, nullptr,
        {{"local:n", [] { return std::make_shared<testing::FakeOutlineEngine>("local:n"); }}});
    EXPECT_EQ(notes.listed("openrouter:any/model"), "openrouter:any/model");
    EXPECT_EQ(testing::thrownCase<CompanionBackendError>([&] { notes.engine("openrouter:a/b"); }),
              CompanionBackendError::Case::outlineGenerationUnavailable);

    using Case = CompanionBackendError::Case;
    // Returns the case thrown while constructing the registry, or nullopt when construction
    // succeeds.
    const auto build = [](const char* defaultID, std::optional<std::string> standard) {
        return testing::thrownCase<CompanionBackendError>([&] {
            EngineRegistry<SpeakerIdentificationEngine>(
                EngineStage::speakers, defaultID, standard, nullptr,
                {{"local:s", [] { return std::make_shared<FakeSpeakerEngine>("local:s"); }}});
        });
    };
    EXPECT_EQ(build("local:s", std::nullopt), std::nullopt);
    // A default id that the registry does not list is refused, and so is a standard cloud id that
    // it does not list.
    EXPECT_EQ(build("local:t", std::nullopt), Case::speakerIdentificationUnavailable);
    EXPECT_EQ(build("local:s", "openrouter:a/b"), Case::speakerIdentificationUnavailable);
    // An empty listing with a default id fails with the transcription stage's unknown-backend
    // case.
    EXPECT_EQ(testing::thrownCase<CompanionBackendError>([] {
                  EngineRegistry<TranscriptionEngine>("local:x", std::nullopt, nullptr, {});
              }),
              Case::unknownTranscriptionBackend);
}

}  // namespace
}  // namespace kavri::activebackendstoretest
