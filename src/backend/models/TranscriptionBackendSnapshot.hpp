#pragma once
// The picture of this computer's backends that the desktop app shows and chooses from: the
// transcription backends with their state, download size and the packages each would route to;
// the speaker and notes models; which backend of each stage is active; and the cloud models the
// shared settings name for the phone. Built from the stage registries and stores (current),
// written as one JSON document of at most 4,096 bytes (encode, decode), and the person's choice
// applied through the stores (select).
//
// A snapshot is an immutable value; current and select run on the caller's thread and read and
// write the stage files and shared settings, which other programs may change meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/ActiveBackendStore.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/PackageSelection.hpp"
#include "backend/models/RouteSpeeds.hpp"

namespace kavri {

class TranscriptionBackendSnapshot {
  public:
    struct Backend {
        std::string backendID;
        TranscriptionEngineAvailability availability;
        std::string modelIdentity;
        std::int64_t downloadBytes;
        std::vector<std::string> routesTo;

        bool operator==(const Backend&) const = default;
    };

    struct HelperModel {
        enum class Purpose { speakers, outlines };

        std::string backendID;
        Purpose purpose;
        TranscriptionEngineAvailability availability;
        std::int64_t downloadBytes;
        bool active;

        // "speakers" or "outlines".
        static std::string_view rawValue(Purpose purpose) noexcept;
        static std::optional<Purpose> purposeFromRawValue(std::string_view text) noexcept;

        bool operator==(const HelperModel&) const = default;
    };

    using PhoneModels = std::map<std::string, std::string, std::less<>>;

    static constexpr std::string_view version = "kavri.transcription-backends.v1";
    static constexpr std::size_t maximumBytes = 4096;
    static constexpr std::size_t maximumBackends = 16;
    static constexpr std::size_t maximumHelperModels = 24;
    static constexpr std::size_t maximumRoutes = 8;
    static constexpr std::size_t maximumIdentifierBytes = 96;

    // Throws PrivateBetaOperationError::invalidValue unless: 1 to 16 backends with distinct
    // identifier ids and model identities, at most 8 identifier routes each, the active id among
    // them; at most 24 helper models with distinct identifier ids that no backend has and sizes
    // not negative, exactly one active per purpose present; phone models only for
    // "transcription" and "outlines", each with the shape of a model name. Identifiers are 1 to
    // 96 bytes of ASCII letters, digits and ". _ : / -".
    TranscriptionBackendSnapshot(std::string activeBackendID, std::vector<Backend> backends,
                                 std::vector<HelperModel> helperModels, PhoneModels phoneModels);

    // The snapshot of the registries and stores. Throws what making an engine or reading an
    // active id throws, or invalidValue when the result breaks a rule above.
    static TranscriptionBackendSnapshot current(
        const EngineRegistry<TranscriptionEngine>& registry, const ActiveBackendStore& store,
        const std::optional<StageEngines<SpeakerIdentificationEngine>>& speakers,
        const std::optional<InstalledModelPackage>& outlineModel,
        const std::optional<StageEngines<OutlineGenerationEngine>>& outlines,
        std::optional<std::int64_t> score, const ModelCatalog::EngineNames& gpuEngines,
        const KeptModelChoices::Choices& chosen, const RouteSpeeds& speeds);
    // Makes backendID the active backend of its stage (speakers, then notes, then
    // transcription), then records the choice in the shared settings at now. Throws
    // speakerIdentificationUnavailable, outlineGenerationUnavailable or
    // transcriptionBackendUnavailable for a backend that is not installed (the stage file stays
    // as it was), unknownTranscriptionBackend for an id no registry lists, or the write error.
    static void select(std::string_view backendID,
                       const EngineRegistry<TranscriptionEngine>& registry,
                       const ActiveBackendStore& store,
                       const std::optional<StageEngines<SpeakerIdentificationEngine>>& speakers,
                       const std::optional<InstalledModelPackage>& outlineModel,
                       const std::optional<StageEngines<OutlineGenerationEngine>>& outlines,
                       std::chrono::system_clock::time_point now);

    // The document: keys sorted, no white space, "/" written as "\/". Throws invalidValue when
    // it is longer than maximumBytes.
    std::string encode() const;
    // Throws invalidValue for any document encode could not have written by these rules.
    static TranscriptionBackendSnapshot decode(std::string_view bytes);

    const std::string& activeBackendID() const noexcept { return activeBackendID_; }
    const std::vector<Backend>& backends() const noexcept { return backends_; }
    const std::vector<HelperModel>& helperModels() const noexcept { return helperModels_; }
    const PhoneModels& phoneModels() const noexcept { return phoneModels_; }

    bool operator==(const TranscriptionBackendSnapshot&) const = default;

  private:
    std::string activeBackendID_;
    std::vector<Backend> backends_;
    std::vector<HelperModel> helperModels_;
    PhoneModels phoneModels_;
};

}  // namespace kavri
