#pragma once
// One routed transcription backend (such as "local:parakeet"): for each recording it settles the
// language (identifying it when told "auto"), asks the language router which installed package
// serves that language on this computer, runs that package's engine, records how fast a run that
// was never paused went, and marks an identified language on the transcript.
//
// Keeps no mutable state: the score, choices and speeds are read afresh through the callbacks at
// every use. Every operation may be called from any thread; transcribe blocks as the route
// engine's does, and its errors and those of the identifier pass unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/RouteSpeeds.hpp"
#include "backend/models/SpokenLanguageIdentifier.hpp"
#include "backend/models/TranscriptionEngine.hpp"

namespace kavri {

class LanguageRoutedTranscriptionEngine : public TranscriptionEngine {
  public:
    struct Route {
        ModelCatalog::Entry package;
        std::shared_ptr<TranscriptionEngine> engine;  // never null
    };

    using Score = std::function<std::optional<std::int64_t>()>;
    using Chosen = std::function<std::map<std::string, std::string, std::less<>>()>;
    using Speeds = std::function<RouteSpeeds()>;
    // Takes the package's backend id, the device, the audio seconds and the working seconds.
    using Measured = std::function<void(const std::string& backendID, const std::string& device,
                                        double audioSeconds, double workingSeconds)>;

    // Routes in catalog order. The provenance's model identity is "routed-by-language" and its
    // digest the SHA-256 of each route's "backendID=modelSHA256" and the identifier's identity
    // joined with "|".
    LanguageRoutedTranscriptionEngine(std::string backendID, std::string engineRevision,
                                      std::vector<Route> routes,
                                      std::shared_ptr<SpokenLanguageIdentifier> identifier,
                                      Score score, Chosen chosen, Speeds speeds, Measured measured);

    TranscriptProvenance provenance() const override { return provenance_; }
    // The worst of the identifier's and the taken routes' availabilities.
    TranscriptionEngineAvailability availability() const override;
    // Throws CompanionBackendError transcriptionBackendUnavailable when no installed package
    // serves the settled language at this score, besides the language step's errors.
    TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;
    // True when any route's engine produced it; the routed provenance itself is not accepted.
    bool produced(const TranscriptProvenance& provenance) const override;
    // The provenance of the first taken package's installed engine; else the routed one.
    TranscriptProvenance silentProvenance() const override;

    // The routing languages of every route's package, without repeats, in ascending order.
    std::vector<std::string> declaredLanguages() const;

  private:
    std::vector<ModelCatalog::Entry> takenPackages() const;

    TranscriptProvenance provenance_;
    std::vector<Route> routes_;
    std::shared_ptr<SpokenLanguageIdentifier> identifier_;
    Score score_;
    Chosen chosen_;
    Speeds speeds_;
    Measured measured_;
};

}  // namespace kavri
