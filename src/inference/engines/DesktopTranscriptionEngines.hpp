#pragma once
// The builders that put together the engines of the three stages on the computer (transcription,
// speakers, notes) and the stage runner that uses them. Every stage's engines are an
// EngineRegistry of factories; an engine is made only when its factory is called, and only then
// is the hosts function asked for the local engine's host (program locator, GPU policy, runner).
// Cloud engines share one OpenRouter transport.
//
// The builders read the packages from a catalog, the built-in one unless a caller gives another.
// They may be called from any thread; the factories and closures they hand out may be called
// from any thread as long as the hosts function may.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/models/ActiveBackendStore.hpp"
#include "backend/models/EngineRegistry.hpp"
#include "backend/models/LanguageRoutedTranscriptionEngine.hpp"
#include "backend/models/LocalStageRunner.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "inference/engines/OpenRouterEngines.hpp"
#include "inference/runtime/LocalEngineHost.hpp"

namespace kavri {

// The packages the builders look in.
struct DesktopCatalog {
    std::vector<ModelCatalog::Entry> entries;
    std::vector<ModelCatalog::RoutedBackend> routedBackends;

    // The entry whose backend id is exactly the text; none otherwise. Points into entries.
    const ModelCatalog::Entry* entry(std::string_view backendID) const noexcept;
    // The model catalog's packages and routed backends.
    static const DesktopCatalog& builtIn();
};

// A value made on first use, at most once even when several threads ask at once: the maker runs
// while the lock is held.
template <typename Value>
class LazyValue {
  public:
    explicit LazyValue(std::function<Value()> make) : make_(std::move(make)) {}

    Value value() {
        const std::lock_guard<std::mutex> held(lock_);
        if (!made_) made_ = make_();
        return *made_;
    }

  private:
    std::function<Value()> make_;
    std::mutex lock_;
    std::optional<Value> made_;
};

namespace DesktopTranscriptionEngines {

inline constexpr std::string_view defaultBackendID = ModelCatalog::parakeetBackendID;
inline constexpr std::string_view parakeetBackendID = ModelCatalog::parakeetBackendID;
// The engine revision of every language-routed transcription engine built here.
inline constexpr std::string_view routedEngineRevision = "sherpa-onnx-v1.13.8";

using Hosts = LocalEngineHost::Maker;
using Transport = std::shared_ptr<OpenRouterTranscriptionTransport>;

// The stage runner over the layout's models and state folders: the transcription registry (with
// closures that read the kept score, model choices and route speeds anew on every call and
// record measured speeds), its active-backend store, the speaker stage (over the transcription
// transport) and, with a notes transport, the notes stage. Throws what registry and
// outlineEngines throw.
LocalStageRunner stageRunner(const CompanionApplicationSupportLayout& layout,
                             const Transport& transcription, const Transport& notes,
                             const Hosts& hosts,
                             const DesktopCatalog& catalog = DesktopCatalog::builtIn());

// The transcription registry: each routed backend chooses its package per recording language,
// each cloud model runs with a language identifier in front. The closures go unchanged to every
// language-routed engine. Throws CompanionBackendError::unknownTranscriptionBackend when the
// catalog lacks the language identifier or a routed backend names another identifier, and the
// registry's error when it refuses its values.
EngineRegistry<TranscriptionEngine> registry(
    const std::filesystem::path& modelsRoot, const Transport& openRouter, const Hosts& hosts,
    LanguageRoutedTranscriptionEngine::Score score,
    LanguageRoutedTranscriptionEngine::Chosen chosen = {},
    LanguageRoutedTranscriptionEngine::Speeds speeds = {},
    LanguageRoutedTranscriptionEngine::Measured measured = {},
    const DesktopCatalog& catalog = DesktopCatalog::builtIn());

// The speaker stage: the sherpa-onnx engine, Nemotron (falling back to that same sherpa-onnx
// engine) when the catalog has it, both made at most once per result, and the cloud engines.
// None when the catalog lacks the sherpa-onnx speaker package. Never throws but for lack of
// memory.
std::optional<StageEngines<SpeakerIdentificationEngine>> speakerEngines(
    const std::filesystem::path& modelsRoot, const std::filesystem::path& stateDirectory,
    const Transport& openRouter, const Hosts& hosts,
    const DesktopCatalog& catalog = DesktopCatalog::builtIn());

// A new sherpa-onnx speaker engine; null when the catalog lacks its package.
std::shared_ptr<SpeakerIdentificationEngine> speakerEngine(
    const std::filesystem::path& modelsRoot, const Hosts& hosts,
    const DesktopCatalog& catalog = DesktopCatalog::builtIn());

// The installed package of the local notes model; none when the catalog lacks it.
std::optional<InstalledModelPackage> outlineModel(
    const std::filesystem::path& modelsRoot,
    const DesktopCatalog& catalog = DesktopCatalog::builtIn());

// The notes stage: the local notes model on llama.cpp and the cloud engines. Throws
// CompanionBackendError::outlineGenerationUnavailable when the catalog lacks the notes model.
StageEngines<OutlineGenerationEngine> outlineEngines(
    const std::filesystem::path& modelsRoot, const std::filesystem::path& stateDirectory,
    const Transport& openRouter, const Hosts& hosts,
    const DesktopCatalog& catalog = DesktopCatalog::builtIn());

}  // namespace DesktopTranscriptionEngines

}  // namespace kavri
