/*
 * Builds the engine registries for the transcription, speaker and notes stages and joins them into
 * a stage runner. Each registry maps backend ids to factories whose closures hold copies of the
 * models root, the hosts function and the transport, so building a registry asks no host; only
 * calling a factory does. A transcription route picks a whisper.cpp engine or a sherpa-onnx
 * parakeet engine, with an MLX twin in front when the catalog has one, and every cloud model gets
 * a language identifier in front. Speaker engines are made once each through a shared LazyValue,
 * and Nemotron reuses the sherpa-onnx engine as its fall-back. Transcription, notes and cloud
 * factories make a new engine on every call.
 */
#include "inference/engines/DesktopTranscriptionEngines.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/models/KeptComputerScore.hpp"
#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/LanguageIdentifiedTranscriptionEngine.hpp"
#include "backend/models/RouteSpeeds.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"
#include "inference/engines/MlxParakeetEngine.hpp"
#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"
#include "inference/engines/SherpaLanguageIdentifier.hpp"
#include "inference/engines/SherpaParakeetEngine.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "rules/openrouter/OpenRouterOutlineRules.hpp"
#include "rules/openrouter/OpenRouterSpeakerRules.hpp"
#include "rules/openrouter/OpenRouterTranscriptionRules.hpp"

namespace kavri {

// Linear scan that returns the first entry whose id matches, so with duplicate ids the earlier one
// wins. The pointer is valid only while entries is neither resized nor destroyed.
const ModelCatalog::Entry* DesktopCatalog::entry(std::string_view backendID) const noexcept {
    for (const auto& each : entries) {
        if (each.backendID == backendID) return &each;
    }
    return nullptr;
}

const DesktopCatalog& DesktopCatalog::builtIn() {
    // A function-local static is built once, even when several threads ask at once, and lives
    // until the program exits. That lets the reference be used as a default argument.
    static const DesktopCatalog catalog{ModelCatalog::entries(), ModelCatalog::routedBackends()};
    return catalog;
}

namespace DesktopTranscriptionEngines {

namespace {

// The memory a GPU twin needs before it runs on the GPU.
constexpr std::uint64_t gpuVariantRequiredBytes = MlxParakeetEngine::requiredBytes;

using Identifiers = std::function<std::shared_ptr<SpokenLanguageIdentifier>()>;

// Prefixes the slug so the engine reports the full cloud id, the same id the registry was asked
// for. The test checks this with a slug that is missing from the table.
std::string cloudID(const std::string& slug) {
    return std::string(OpenRouterBackendID::prefix) + slug;
}

// Calls identifiers() on every build, so each cloud engine gets a language identifier of its own.
// That is why one cloud engine means one more sherpa-onnx host ask.
std::shared_ptr<TranscriptionEngine> languageIdentifiedCloudEngine(const std::string& backendID,
                                                                   const std::string& slug,
                                                                   const Transport& transport,
                                                                   const Identifiers& identifiers) {
    return std::make_shared<LanguageIdentifiedTranscriptionEngine>(
        std::make_shared<OpenRouterTranscriptionEngine>(backendID, slug, transport), identifiers());
}

// The parakeet engine of an entry: with an MLX twin in the catalog, that twin on the GPU in
// front of the sherpa-onnx engine.
std::shared_ptr<TranscriptionEngine> parakeetEngine(const ModelCatalog::Entry& entry,
                                                    const std::filesystem::path& modelsRoot,
                                                    const Hosts& hosts,
                                                    const LocalEngineHost& sherpa,
                                                    const DesktopCatalog& catalog) {
    // The CPU engine is built first in every case because it either stands alone or becomes the
    // fall-back behind the twin. It uses the sherpa-onnx host the caller already fetched, so
    // building it asks no host.
    auto cpuEngine = std::make_shared<SherpaParakeetEngine>(
        InstalledModelPackage(modelsRoot, entry), sherpa.runtime, sherpa.runner, sherpa.gpu);
    const auto& variant = entry.gpuVariant;
    // A twin is used only when all three hold: a GPU variant exists, its engine is MLX, and the
    // catalog has the variant's package. A twin of another engine, or one missing from the
    // catalog, leaves the plain CPU engine.
    const ModelCatalog::Entry* twin = variant && variant->engine == LocalEngine::mlx()
                                          ? catalog.entry(variant->packageID)
                                          : nullptr;
    if (twin == nullptr) return cpuEngine;
    // The MLX host is asked only here, so a catalog without a usable twin never asks for it.
    const auto mlx = hosts(LocalEngine::mlx());
    auto gpuEngine = std::make_shared<MlxParakeetEngine>(InstalledModelPackage(modelsRoot, *twin),
                                                         mlx.runtime, mlx.runner);
    return std::make_shared<GpuVariantTranscriptionEngine>(
        std::move(gpuEngine), std::move(cpuEngine), mlx.gpu, gpuVariantRequiredBytes);
}

std::shared_ptr<TranscriptionEngine> routeEngine(const ModelCatalog::Entry& entry,
                                                 const std::filesystem::path& modelsRoot,
                                                 const Hosts& hosts, const LocalEngineHost& sherpa,
                                                 const DesktopCatalog& catalog) {
    // Only entries whose routing names whisper.cpp get a whisper engine, and any GPU variant they
    // carry is ignored. Entries with no routing, or with another runner, take the parakeet path.
    if (entry.routing && entry.routing->runner == ModelCatalog::Runner::whisperCpp) {
        const auto whisper = hosts(LocalEngine::whisper);
        return std::make_shared<WhisperCppEngine>(InstalledModelPackage(modelsRoot, entry),
                                                  whisper.runtime, whisper.runner, whisper.gpu);
    }
    return parakeetEngine(entry, modelsRoot, hosts, sherpa, catalog);
}

std::shared_ptr<SpeakerIdentificationEngine> sherpaSpeakerEngine(
    const ModelCatalog::Entry& entry, const std::filesystem::path& modelsRoot, const Hosts& hosts) {
    // Asks for the sherpa-onnx host on every call, so each call makes an engine with its own host.
    // The engine is also given the machine's physical memory from the companion host's primitives.
    const auto sherpa = hosts(LocalEngine::sherpa);
    return std::make_shared<SherpaSpeakerIdentificationEngine>(
        InstalledModelPackage(modelsRoot, entry), sherpa.runtime, sherpa.runner,
        CompanionHost::primitives()->physicalMemory(), sherpa.gpu);
}

}  // namespace

EngineRegistry<TranscriptionEngine> registry(const std::filesystem::path& modelsRoot,
                                             const Transport& openRouter, const Hosts& hosts,
                                             LanguageRoutedTranscriptionEngine::Score score,
                                             LanguageRoutedTranscriptionEngine::Chosen chosen,
                                             LanguageRoutedTranscriptionEngine::Speeds speeds,
                                             LanguageRoutedTranscriptionEngine::Measured measured,
                                             const DesktopCatalog& catalog) {
    // An empty std::function throws std::bad_function_call when it is called. These no-op or empty
    // defaults let callers leave out choices, speeds and measurements.
    if (!chosen) chosen = [] { return KeptModelChoices::Choices{}; };
    if (!speeds) speeds = [] { return RouteSpeeds::none; };
    if (!measured) measured = [](const std::string&, const std::string&, double, double) {};
    const auto* identifierEntry = catalog.entry(ModelCatalog::languageIdentifierID);
    // The identifier is looked up before any factory exists, so a catalog without it fails here
    // and nothing is built.
    if (identifierEntry == nullptr) throw CompanionBackendError::unknownTranscriptionBackend();
    // Holds copies of the models root, the hosts function and the entry, not the caller's catalog.
    // Each call asks for the sherpa-onnx host and makes a new identifier.
    const Identifiers identifiers = [modelsRoot, hosts, entry = *identifierEntry] {
        const auto sherpa = hosts(LocalEngine::sherpa);
        return std::make_shared<SherpaLanguageIdentifier>(
            InstalledModelPackage(modelsRoot, entry), sherpa.runtime, sherpa.runner, sherpa.gpu);
    };

    // The factories outlive the caller's catalog.
    const auto packages = std::make_shared<const DesktopCatalog>(catalog);
    EngineRegistry<TranscriptionEngine>::Factories factories;
    for (const auto& routed : catalog.routedBackends) {
        // Only this one identifier is ever built, so a routed backend that names any other
        // identifier is refused rather than given the wrong one.
        if (routed.identifierID != ModelCatalog::languageIdentifierID) {
            throw CompanionBackendError::unknownTranscriptionBackend();
        }
        // Everything is captured by value: the shared catalog copy, the closures and the
        // identifier maker. The backend id is copied explicitly because routed refers into the
        // caller's catalog.
        factories[routed.backendID] = [=, backendID = routed.backendID] {
            // Hosts are asked in this order: sherpa-onnx first, then each route's own host in
            // catalog order, then sherpa-onnx again for the identifier. The tests check this exact
            // order.
            const auto sherpa = hosts(LocalEngine::sherpa);
            std::vector<LanguageRoutedTranscriptionEngine::Route> routes;
            // Routes come from the copied entries, so changes to the caller's catalog after this
            // point have no effect.
            for (const auto& entry : ModelCatalog::routes(backendID, packages->entries)) {
                routes.push_back({entry, routeEngine(entry, modelsRoot, hosts, sherpa, *packages)});
            }
            // identifiers() runs after all routes are built. Every language-routed engine gets the
            // same score, chosen, speeds and measured closures.
            return std::make_shared<LanguageRoutedTranscriptionEngine>(
                backendID, std::string(routedEngineRevision), std::move(routes), identifiers(),
                score, chosen, speeds, measured);
        };
    }
    for (const auto& [backendID, slug] : OpenRouterTranscriptionEngine::models()) {
        // Each call makes a new cloud engine for an id in the OpenRouter table.
        factories[backendID] = [=, backendID = backendID, slug = slug] {
            return languageIdentifiedCloudEngine(backendID, slug, openRouter, identifiers);
        };
    }
    // The last argument is the maker for cloud slugs outside the table. The tests show that the
    // registry refuses names it cannot take, and refuses itself when the default id has no
    // factory, for example when there are no routed backends.
    return EngineRegistry<TranscriptionEngine>(
        std::string(defaultBackendID), std::string(OpenRouterTranscriptionRules::standard),
        [openRouter, identifiers](const std::string& slug) {
            return languageIdentifiedCloudEngine(cloudID(slug), slug, openRouter, identifiers);
        },
        std::move(factories));
}

std::optional<StageEngines<SpeakerIdentificationEngine>> speakerEngines(
    const std::filesystem::path& modelsRoot, const std::filesystem::path& stateDirectory,
    const Transport& openRouter, const Hosts& hosts, const DesktopCatalog& catalog) {
    using Engine = SpeakerIdentificationEngine;
    const auto* sherpaEntry = catalog.entry(SherpaSpeakerIdentificationEngine::backendID);
    // Without the sherpa-onnx package there is no speaker stage at all, even when Nemotron's
    // package is present.
    if (sherpaEntry == nullptr) return std::nullopt;
    // Shared so that the sherpa-onnx factory and Nemotron's maker read the same LazyValue. Both
    // then hand out one engine.
    const auto sherpa = std::make_shared<LazyValue<std::shared_ptr<Engine>>>(
        [modelsRoot, hosts, entry = *sherpaEntry] {
            return sherpaSpeakerEngine(entry, modelsRoot, hosts);
        });
    EngineRegistry<Engine>::Factories factories;
    const std::string sherpaID(SherpaSpeakerIdentificationEngine::backendID);
    // Returns the same engine pointer on every call after the first.
    factories[sherpaID] = [sherpa] { return sherpa->value(); };
    std::string defaultID = sherpaID;
    if (const auto* nemotronEntry = catalog.entry(NemotronSpeakerIdentificationEngine::backendID)) {
        // Takes the sherpa-onnx engine's lock inside its own, never the other way round.
        const auto nemotron = std::make_shared<LazyValue<std::shared_ptr<Engine>>>(
            [sherpa, modelsRoot, hosts, entry = *nemotronEntry]() -> std::shared_ptr<Engine> {
                // The fall-back is fetched before the nemo host is asked. Making Nemotron first
                // therefore asks the hosts in the order sherpa-onnx, then nemo.
                auto fallback = sherpa->value();
                const auto nemo = hosts(LocalEngine::nemo);
                return std::make_shared<NemotronSpeakerIdentificationEngine>(
                    InstalledModelPackage(modelsRoot, entry), std::move(fallback), nemo.runtime,
                    nemo.runner, nemo.gpu);
            });
        // When Nemotron is in the catalog it replaces sherpa-onnx as the default.
        defaultID = std::string(NemotronSpeakerIdentificationEngine::backendID);
        factories[defaultID] = [nemotron] { return nemotron->value(); };
    }
    for (const auto& [backendID, slug] : OpenRouterSpeakerIdentificationEngine::models()) {
        // Cloud speaker engines are not cached, so each call makes a new one.
        factories[backendID] = [openRouter, backendID = backendID]() -> std::shared_ptr<Engine> {
            return std::make_shared<OpenRouterSpeakerIdentificationEngine>(backendID, openRouter);
        };
    }
    EngineRegistry<Engine> registry(
        EngineStage::speakers, std::move(defaultID), std::string(OpenRouterSpeakerRules::standard),
        [openRouter](const std::string& slug) -> std::shared_ptr<Engine> {
            return std::make_shared<OpenRouterSpeakerIdentificationEngine>(cloudID(slug),
                                                                           openRouter);
        },
        std::move(factories));
    // The active backend is kept per stage under the state directory.
    return StageEngines<Engine>{std::move(registry),
                                ActiveBackendStore(stateDirectory, EngineStage::speakers)};
}

std::shared_ptr<SpeakerIdentificationEngine> speakerEngine(const std::filesystem::path& modelsRoot,
                                                           const Hosts& hosts,
                                                           const DesktopCatalog& catalog) {
    const auto* entry = catalog.entry(SherpaSpeakerIdentificationEngine::backendID);
    if (entry == nullptr) return nullptr;
    // Unlike the speaker stage's factory, this makes a new engine with its own host on every call.
    return sherpaSpeakerEngine(*entry, modelsRoot, hosts);
}

std::optional<InstalledModelPackage> outlineModel(const std::filesystem::path& modelsRoot,
                                                  const DesktopCatalog& catalog) {
    const auto* entry = catalog.entry(ModelCatalog::outlineModelID);
    if (entry == nullptr) return std::nullopt;
    return InstalledModelPackage(modelsRoot, *entry);
}

StageEngines<OutlineGenerationEngine> outlineEngines(const std::filesystem::path& modelsRoot,
                                                     const std::filesystem::path& stateDirectory,
                                                     const Transport& openRouter,
                                                     const Hosts& hosts,
                                                     const DesktopCatalog& catalog) {
    using Engine = OutlineGenerationEngine;
    auto package = outlineModel(modelsRoot, catalog);
    // Throws before any factory is built, so a catalog without the notes model has no notes stage.
    if (!package) throw CompanionBackendError::outlineGenerationUnavailable();
    EngineRegistry<Engine>::Factories factories;
    factories[std::string(ModelCatalog::outlineModelID)] =
        [hosts, package = std::move(*package)]() -> std::shared_ptr<Engine> {
        const auto llama = hosts(LocalEngine::llama);
        return std::make_shared<LlamaCppOutlineEngine>(package, llama.runtime, llama.runner,
                                                       llama.gpu);
    };
    for (const auto& [backendID, slug] : OpenRouterOutlineEngine::models()) {
        factories[backendID] = [openRouter, backendID = backendID]() -> std::shared_ptr<Engine> {
            return std::make_shared<OpenRouterOutlineEngine>(backendID, openRouter);
        };
    }
    EngineRegistry<Engine> registry(
        EngineStage::outlines, std::string(ModelCatalog::outlineModelID),
        std::string(OpenRouterOutlineRules::standard),
        [openRouter](const std::string& slug) -> std::shared_ptr<Engine> {
            // A cloud slug outside the table gets an engine under its prefixed full id.
            return std::make_shared<OpenRouterOutlineEngine>(cloudID(slug), openRouter);
        },
        std::move(factories));
    return StageEngines<Engine>{std::move(registry),
                                ActiveBackendStore(stateDirectory, EngineStage::outlines)};
}

LocalStageRunner stageRunner(const CompanionApplicationSupportLayout& layout,
                             const Transport& transcription, const Transport& notes,
                             const Hosts& hosts, const DesktopCatalog& catalog) {
    // A copy of the state path, so the closures below do not depend on the layout outliving them.
    const auto state = layout.state;
    // The transcription registry is built first, so a missing language identifier throws before
    // the speaker or notes stages are built. The closures read the kept state anew on each call.
    auto engines = registry(
        layout.models, transcription, hosts, [state] { return KeptComputerScore::read(state); },
        [state] { return KeptModelChoices::read(state); },
        [state] { return RouteSpeeds::read(state); },
        [state](const std::string& route, const std::string& device, double audioSeconds,
                double workSeconds) {
            // Each measured run is written to the state folder, where later speed reads will see
            // it.
            RouteSpeeds::record(route, device, audioSeconds, workSeconds, state);
        },
        catalog);
    ActiveBackendStore activeBackend(state, EngineStage::transcription);
    // May be empty when the catalog lacks the sherpa-onnx speaker package; it is passed on as it
    // is.
    auto speakers = speakerEngines(layout.models, state, transcription, hosts, catalog);
    std::optional<StageEngines<OutlineGenerationEngine>> outlines;
    // The notes stage exists only when a notes transport is given. Only then can a catalog without
    // the notes model make the runner throw.
    if (notes) outlines = outlineEngines(layout.models, state, notes, hosts, catalog);
    return LocalStageRunner(std::move(engines), std::move(activeBackend), std::move(speakers),
                            std::move(outlines));
}

}  // namespace DesktopTranscriptionEngines

}  // namespace kavri
