/*
 * Tests the builders with a transport, locator and runner that throw if they are ever used, so
 * every passing case shows that no request was sent and no program was run. The fixture's hosts
 * function records each engine name it is asked for, and the tests use that record to check when
 * engines are made, in what order hosts are asked, and whether engines are cached or made anew.
 * Catalogs are built from built-in entries that each case changes. The cases cover route engine
 * choice, missing-package errors, one-time building across threads and the stage runner's optional
 * notes stage.
 */
#include "inference/engines/DesktopTranscriptionEngines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/LanguageIdentifiedTranscriptionEngine.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"
#include "inference/engines/MlxParakeetEngine.hpp"
#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::desktoptranscriptionenginestest {

using testing::ScratchFolder;
using testing::thrownCase;
using Names = std::vector<std::string>;
namespace Builders = DesktopTranscriptionEngines;

// keyStored returns true so that cloud engines can be built; send throws, so any request sent
// during a test fails it.
struct IdleTransport final : OpenRouterTranscriptionTransport {
    bool keyStored() override { return true; }
    OpenRouterTranscriptionResponse send(
        const std::string&, const std::shared_ptr<TranscriptionCancellation>&) override {
        throw std::logic_error("no request is sent here");
    }
};

// Throws if any engine tries to locate a program, so building an engine must not need one.
struct IdleLocator final : RuntimeLocating {
    std::filesystem::path executable(const std::string&, const std::string&) const override {
        throw std::logic_error("no program is located here");
    }
};

// Throws if any engine tries to run a program, so these tests only build engines.
struct IdleRunner final : RuntimeProcessRunning {
    RuntimeProcessOutcome run(const std::filesystem::path&, const std::vector<std::string>&,
                              const std::filesystem::path&,
                              const std::shared_ptr<TranscriptionCancellation>&, double,
                              const LineAction&, const LineAction&) override {
        throw std::logic_error("no program runs here");
    }
};

// The built-in package of the id, changed by the caller.
ModelCatalog::Entry builtInEntry(std::string_view backendID) {
    const auto* entry = ModelCatalog::entry(backendID);
    // EXPECT records the failing id but lets the function go on to return a value.
    EXPECT_NE(entry, nullptr) << backendID;
    return *entry;
}

// A catalog of the language identifier, the routed backend and the packages given.
DesktopCatalog catalogOf(std::vector<ModelCatalog::Entry> entries, bool identifier = true) {
    // The identifier is appended last, and the routed backends are the built-in ones whatever the
    // entries are.
    if (identifier) entries.push_back(builtInEntry(ModelCatalog::languageIdentifierID));
    return {std::move(entries), ModelCatalog::routedBackends()};
}

class DesktopEnginesTest : public ::testing::Test {
  protected:
    // Notes every engine name it is asked for.
    Builders::Hosts hosts() {
        // The lock is needed because the threads in the cross-thread test call the hosts function
        // at the same time.
        return [this](std::string_view engine) {
            const std::lock_guard<std::mutex> held(askedLock);
            asked.emplace_back(engine);
            // Every host uses the CPU-only policy and the idle locator and runner.
            return LocalEngineHost(std::make_shared<IdleLocator>(), GpuPolicy::cpuOnly(),
                                   std::make_shared<IdleRunner>());
        };
    }

    EngineRegistry<TranscriptionEngine> registry(const DesktopCatalog& catalog) {
        // The score returns an empty optional; the empty closures exercise the builder's own
        // defaults.
        return Builders::registry(
            models.path(), transport, hosts(), [] { return std::optional<std::int64_t>(); }, {}, {},
            {}, catalog);
    }

    std::optional<StageEngines<SpeakerIdentificationEngine>> speakers(
        const DesktopCatalog& catalog) {
        return Builders::speakerEngines(models.path(), state.path(), transport, hosts(), catalog);
    }

    ScratchFolder models;
    ScratchFolder state;
    std::shared_ptr<IdleTransport> transport = std::make_shared<IdleTransport>();
    std::mutex askedLock;
    Names asked;
};

TEST_F(DesktopEnginesTest, EachRouteGetsTheEngineOfItsRunner) {
    // Each copy changes one thing: the whisper entry carries parakeet's GPU variant, otherEngine's
    // twin names another engine, and plain has no twin.
    const auto parakeet = builtInEntry(ModelCatalog::parakeetV2BackendID);
    const auto twin = builtInEntry(ModelCatalog::parakeetV2MlxBackendID);
    auto whisper = builtInEntry(ModelCatalog::smallDanishBackendID);
    whisper.gpuVariant = parakeet.gpuVariant;
    auto otherEngine = parakeet;
    otherEngine.gpuVariant->engine = "coreml";
    auto plain = parakeet;
    plain.gpuVariant.reset();
    const std::string sherpa(LocalEngine::sherpa), mlx(LocalEngine::mlx());
    struct Case {
        std::string name;
        std::vector<ModelCatalog::Entry> entries;
        // sherpa-onnx for the routed engine, the other routes' engines in catalog order, then
        // sherpa-onnx for the identifier.
        Names hostsAsked;
    };
    // In "two routes" only one extra ask appears, for whisper.cpp, because the parakeet route
    // reuses the first sherpa-onnx host.
    const std::vector<Case> table = {
        {"parakeet without a GPU twin", {plain}, {sherpa, sherpa}},
        {"parakeet with its MLX twin", {parakeet, twin}, {sherpa, mlx, sherpa}},
        {"whisper.cpp naming a GPU twin", {whisper, twin}, {sherpa, "whisper.cpp", sherpa}},
        {"a twin of another engine", {otherEngine, twin}, {sherpa, sherpa}},
        {"a twin missing from the catalog", {parakeet}, {sherpa, sherpa}},
        {"two routes", {whisper, plain}, {sherpa, "whisper.cpp", sherpa}},
    };
    for (const auto& each : table) {
        SCOPED_TRACE(each.name);
        const auto engines = registry(catalogOf(each.entries));
        // Cleared after building because building the registry asks no host; only the engine call
        // below should appear.
        asked.clear();
        // Asking for the default id calls the routed factory, which builds every route and the
        // identifier.
        const auto engine = engines.engine(Builders::defaultBackendID);
        EXPECT_EQ(asked, each.hostsAsked);
        ASSERT_NE(dynamic_cast<LanguageRoutedTranscriptionEngine*>(engine.get()), nullptr);
        EXPECT_EQ(engine->provenance().backendID, Builders::defaultBackendID);
        EXPECT_EQ(engine->provenance().engineRevision, "sherpa-onnx-v1.13.8");
    }
}

TEST_F(DesktopEnginesTest, TranscriptionFactoriesMakeNewEnginesOnEveryCall) {
    const auto engines = registry(DesktopCatalog::builtIn());
    EXPECT_TRUE(asked.empty());  // no host is asked for until an engine is made
    // The built-in catalog's default id.
    EXPECT_EQ(engines.defaultBackendID(), "local:parakeet");
    EXPECT_EQ(engines.standardOpenRouterBackendID(), OpenRouterTranscriptionRules::standard);
    // Two calls give two distinct engines, so the routed factory caches nothing.
    EXPECT_NE(engines.engine("local:parakeet"), engines.engine("local:parakeet"));

    // A cloud model of the table, and one only the cloud maker knows: each with a language
    // identifier of its own in front, under exactly its id.
    for (const std::string& id : {std::string(OpenRouterTranscriptionRules::standard),
                                  std::string("openrouter:acme/ear-2")}) {
        SCOPED_TRACE(id);
        asked.clear();
        const auto first = engines.engine(id);
        const auto second = engines.engine(id);
        EXPECT_NE(first, second);
        EXPECT_NE(dynamic_cast<LanguageIdentifiedTranscriptionEngine*>(first.get()), nullptr);
        EXPECT_EQ(first->provenance().backendID, id);
        // Two sherpa-onnx asks: one identifier for each of the two cloud engines.
        EXPECT_EQ(asked, (Names{"sherpa-onnx", "sherpa-onnx"}));
    }
    // A name the cloud maker refuses ends up as the unknown-transcription-backend error.
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] { engines.engine("openrouter:not a model"); }),
              CompanionBackendError::Case::unknownTranscriptionBackend);
}

TEST_F(DesktopEnginesTest, TranscriptionRegistryNeedsItsLanguageIdentifier) {
    const auto parakeet = builtInEntry(ModelCatalog::parakeetV2BackendID);
    // Passing false leaves the identifier out of the catalog.
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] { registry(catalogOf({parakeet}, false)); }),
              CompanionBackendError::Case::unknownTranscriptionBackend);
    auto otherIdentifier = catalogOf({parakeet});
    // The routed backend names an identifier that was never built, so registry refuses it.
    otherIdentifier.routedBackends.at(0).identifierID = "local:language-id/other";
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] { registry(otherIdentifier); }),
              CompanionBackendError::Case::unknownTranscriptionBackend);
    // Without the routed backend the default has no factory: the registry refuses itself.
    auto unrouted = catalogOf({parakeet});
    unrouted.routedBackends.clear();
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] { registry(unrouted); }),
              CompanionBackendError::Case::unknownTranscriptionBackend);
}

TEST_F(DesktopEnginesTest, SpeakerEnginesAreMadeOnceAndNemotronFallsBackOnTheSameEngine) {
    const auto sherpaEntry = builtInEntry(ModelCatalog::speakersBackendID);
    const auto nemotronEntry = builtInEntry(ModelCatalog::nemotronSpeakersBackendID);
    const std::string sherpaID(ModelCatalog::speakersBackendID);
    const std::string nemotronID(ModelCatalog::nemotronSpeakersBackendID);

    // Building the speaker stage asks no host; engines are made only when first requested.
    const auto both = speakers(catalogOf({sherpaEntry, nemotronEntry}));
    ASSERT_TRUE(both);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(both->registry.defaultBackendID(), nemotronID);
    EXPECT_EQ(both->registry.standardOpenRouterBackendID(), OpenRouterSpeakerRules::standard);
    const auto nemotron = both->registry.engine(nemotronID);
    EXPECT_NE(dynamic_cast<NemotronSpeakerIdentificationEngine*>(nemotron.get()), nullptr);
    // Making Nemotron first makes its sherpa-onnx fall-back, so that host is asked before nemo's.
    EXPECT_EQ(asked, (Names{"sherpa-onnx", "nemo-speech.cpp"}));
    // The sherpa-onnx engine was made for Nemotron's fall-back and is handed out as it is.
    const auto sherpa = both->registry.engine(sherpaID);
    EXPECT_NE(dynamic_cast<SherpaSpeakerIdentificationEngine*>(sherpa.get()), nullptr);
    EXPECT_EQ(both->registry.engine(nemotronID), nemotron);
    EXPECT_EQ(both->registry.engine(sherpaID), sherpa);
    // Still two asks: the sherpa-onnx engine and Nemotron were both reused, not rebuilt.
    EXPECT_EQ(asked.size(), 2u);
    // With an empty state folder the active backend is the stage default.
    EXPECT_EQ(both->activeBackendID(), nemotronID);

    // Cloud engines are new on every call; a valid model name outside the table still gets one.
    for (const std::string& id :
         {std::string(OpenRouterSpeakerRules::standard), std::string("openrouter:acme/ear-2")}) {
        SCOPED_TRACE(id);
        const auto first = both->registry.engine(id);
        EXPECT_NE(first, both->registry.engine(id));
        EXPECT_EQ(first->provenance().backendID, id);
    }

    const auto sherpaOnly = speakers(catalogOf({sherpaEntry}));
    ASSERT_TRUE(sherpaOnly);
    EXPECT_EQ(sherpaOnly->registry.defaultBackendID(), sherpaID);
    // Without Nemotron's package its id is not listed and sherpa-onnx is the default.
    EXPECT_FALSE(sherpaOnly->registry.lists(nemotronID));
    // Nemotron alone is not enough; the stage needs the sherpa-onnx package.
    EXPECT_FALSE(speakers(catalogOf({nemotronEntry})));

    asked.clear();
    const auto alone = Builders::speakerEngine(models.path(), hosts(), catalogOf({sherpaEntry}));
    EXPECT_NE(dynamic_cast<SherpaSpeakerIdentificationEngine*>(alone.get()), nullptr);
    // speakerEngine does not cache: each call gives a new engine and asks the host again.
    EXPECT_NE(Builders::speakerEngine(models.path(), hosts(), catalogOf({sherpaEntry})), alone);
    EXPECT_EQ(asked, (Names{"sherpa-onnx", "sherpa-onnx"}));
    // A catalog without the sherpa-onnx package gives null.
    EXPECT_EQ(Builders::speakerEngine(models.path(), hosts(), catalogOf({nemotronEntry})), nullptr);
}

TEST_F(DesktopEnginesTest, SpeakerEnginesAreMadeOnceAcrossThreads) {
    const auto both = speakers(catalogOf({builtInEntry(ModelCatalog::speakersBackendID),
                                          builtInEntry(ModelCatalog::nemotronSpeakersBackendID)}));
    ASSERT_TRUE(both);
    std::vector<std::shared_ptr<SpeakerIdentificationEngine>> made(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < made.size(); ++index) {
            // Even indexes ask for sherpa-onnx and odd ones for Nemotron, four threads each, all
            // racing on the lazy values.
            threads.emplace_back([&, index] {
                made[index] =
                    both->registry.engine(index % 2 == 0 ? ModelCatalog::speakersBackendID
                                                         : ModelCatalog::nemotronSpeakersBackendID);
            });
        }
    }
    for (std::size_t index = 2; index < made.size(); ++index) {
        // made[0] is the first sherpa-onnx result and made[1] the first Nemotron result; every
        // later result must be the same pointer.
        EXPECT_EQ(made[index], made[index % 2]);
    }
    // However the threads interleave, only one sherpa-onnx ask and one nemo ask happen.
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(DesktopEnginesTest, NotesEnginesOfTheLocalModelAndTheCloud) {
    const auto notesEntry = builtInEntry(ModelCatalog::outlineModelID);
    const std::string notesID(ModelCatalog::outlineModelID);
    const auto catalog = catalogOf({notesEntry});
    const auto notes =
        Builders::outlineEngines(models.path(), state.path(), transport, hosts(), catalog);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(notes.registry.defaultBackendID(), notesID);
    EXPECT_EQ(notes.registry.standardOpenRouterBackendID(), OpenRouterOutlineRules::standard);
    const auto local = notes.registry.engine(notesID);
    const auto* llama = dynamic_cast<LlamaCppOutlineEngine*>(local.get());
    ASSERT_NE(llama, nullptr);
    // The local engine uses the catalog entry's installed package directory under the models root.
    EXPECT_EQ(llama->local().model.directory(),
              InstalledModelPackage(models.path(), notesEntry).directory());
    // The local notes factory makes a new engine on each call, unlike the speaker engines.
    EXPECT_NE(notes.registry.engine(notesID), local);
    // One llama.cpp ask per engine made.
    EXPECT_EQ(asked, (Names{"llama.cpp", "llama.cpp"}));
    for (const std::string& id :
         {std::string(OpenRouterOutlineRules::standard), std::string("openrouter:acme/pen-3")}) {
        SCOPED_TRACE(id);
        const auto first = notes.registry.engine(id);
        EXPECT_NE(first, notes.registry.engine(id));
        EXPECT_EQ(first->provenance().backendID, id);
    }
    EXPECT_EQ(Builders::outlineModel(models.path(), catalog)->entry(), notesEntry);
    // catalogOf({}) still holds the identifier, but not the notes model.
    EXPECT_FALSE(Builders::outlineModel(models.path(), catalogOf({})));
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] {
                  Builders::outlineEngines(models.path(), state.path(), transport, hosts(),
                                           catalogOf({}));
              }),
              CompanionBackendError::Case::outlineGenerationUnavailable);
}

TEST_F(DesktopEnginesTest, StageRunnerHasANotesStageOnlyWithANotesTransport) {
    ScratchFolder root;
    const CompanionApplicationSupportLayout layout(root.path());
    // A copy of the built-in catalog with the notes model removed.
    auto withoutNotes = DesktopCatalog::builtIn();
    std::erase_if(withoutNotes.entries, [](const ModelCatalog::Entry& entry) {
        return entry.backendID == ModelCatalog::outlineModelID;
    });
    // A null notes transport skips the notes stage, so the missing notes model causes no error.
    const auto runner = Builders::stageRunner(layout, transport, nullptr, hosts(), withoutNotes);
    EXPECT_FALSE(runner.outlines());
    ASSERT_TRUE(runner.speakers());
    EXPECT_EQ(runner.engines().defaultBackendID(), "local:parakeet");
    // Building the whole runner asks no host.
    EXPECT_TRUE(asked.empty());

    const auto withNotes =
        Builders::stageRunner(layout, transport, std::make_shared<IdleTransport>(), hosts());
    ASSERT_TRUE(withNotes.outlines());
    // A fresh state folder makes the notes stage's active backend its local default.
    EXPECT_EQ(withNotes.outlines()->activeBackendID(), ModelCatalog::outlineModelID);
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] {
                  // With a notes transport, the catalog that lacks the notes model now makes the
                  // runner throw.
                  Builders::stageRunner(layout, transport, std::make_shared<IdleTransport>(),
                                        hosts(), withoutNotes);
              }),
              CompanionBackendError::Case::outlineGenerationUnavailable);
    // Without the language identifier there is no transcription stage at all.
    auto withoutIdentifier = DesktopCatalog::builtIn();
    std::erase_if(withoutIdentifier.entries, [](const ModelCatalog::Entry& entry) {
        return entry.backendID == ModelCatalog::languageIdentifierID;
    });
    // registry runs first in stageRunner, so its error comes out even without notes.
    EXPECT_EQ(thrownCase<CompanionBackendError>([&] {
                  Builders::stageRunner(layout, transport, nullptr, hosts(), withoutIdentifier);
              }),
              CompanionBackendError::Case::unknownTranscriptionBackend);
}

TEST(DesktopLazyValueTest, MakesItsValueOnceForEveryThread) {
    std::atomic<int> makes = 0;
    // The yield widens the window in which other threads might call the maker too if value() did
    // not lock.
    LazyValue<std::shared_ptr<int>> lazy([&makes] {
        ++makes;
        std::this_thread::yield();
        return std::make_shared<int>(7);
    });
    std::vector<std::shared_ptr<int>> seen(6);
    {
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < seen.size(); ++index) {
            threads.emplace_back([&, index] { seen[index] = lazy.value(); });
        }
    }
    // Six concurrent readers, yet the maker ran exactly once.
    EXPECT_EQ(makes, 1);
    // Every thread got the same shared pointer.
    for (const auto& each : seen) EXPECT_EQ(each, seen[0]);
}

}  // namespace kavri::desktoptranscriptionenginestest
