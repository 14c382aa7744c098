/*
 * The constructor fixes a provenance whose digest covers every route in order and the identifier,
 * while each later call rereads the score, the choices and the speeds through the callbacks.
 * transcribe settles the language, keeps only routes whose engine is installed at that moment,
 * lets LanguageRouter pick one of their packages, runs its engine, and reports the run's speed
 * only when it was neither held at the start nor paused during. availability and silentProvenance
 * consider only the packages ModelCatalog::routesTaken returns, so a route outside those does not
 * affect their answers.
 */
#include "backend/models/LanguageRoutedTranscriptionEngine.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/LanguageRouter.hpp"
#include "backend/models/PackageSelection.hpp"
#include "backend/models/SpokenLanguageStep.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "rules/language/SpokenLanguageRule.hpp"

namespace kavri {

namespace {

// The area name prefixed to every log line written here.
constexpr std::string_view area = "inference";
// 16,000 samples a second of 2 bytes each; for example 2 * 16,001 bytes of audio count as 16,001 /
// 16,000 seconds.
constexpr double bytesPerAudioSecond = 2 * 16000.0;

// Each route adds "backendID=modelSHA256|" in route order, and the identifier's identity ends the
// text. With two routes a and b the hashed text is "a=<sha>|b=<sha>|<identity>", so swapping the
// routes changes the digest.
std::string routedDigest(const std::vector<LanguageRoutedTranscriptionEngine::Route>& routes,
                         const SpokenLanguageIdentifier& identifier) {
    std::string text;
    for (const auto& route : routes) {
        text += route.package.backendID + "=" + route.engine->provenance().modelSHA256 + "|";
    }
    return Sha256::hexDigest(text + identifier.identity());
}

// Failed before not installed before installed.
TranscriptionEngineAvailability worse(TranscriptionEngineAvailability a,
                                      TranscriptionEngineAvailability b) {
    using A = TranscriptionEngineAvailability;
    // failed outranks notInstalled, which outranks installed, whatever the order of the arguments.
    if (a == A::failed || b == A::failed) return A::failed;
    if (a == A::notInstalled || b == A::notInstalled) return A::notInstalled;
    return A::installed;
}

}  // namespace

LanguageRoutedTranscriptionEngine::LanguageRoutedTranscriptionEngine(
    std::string backendID, std::string engineRevision, std::vector<Route> routes,
    std::shared_ptr<SpokenLanguageIdentifier> identifier, Score score, Chosen chosen, Speeds speeds,
    Measured measured)
    : provenance_{std::move(backendID), std::move(engineRevision), "routed-by-language",
                  routedDigest(routes, *identifier)},
      routes_(std::move(routes)),
      identifier_(std::move(identifier)),
      score_(std::move(score)),
      chosen_(std::move(chosen)),
      speeds_(std::move(speeds)),
      measured_(std::move(measured)) {}

// Only published packages are offered, and routesTaken decides among them with freshly read score,
// choices and speeds.
std::vector<ModelCatalog::Entry> LanguageRoutedTranscriptionEngine::takenPackages() const {
    std::vector<ModelCatalog::Entry> published;
    for (const auto& route : routes_) {
        if (route.package.isPublished()) published.push_back(route.package);
    }
    return ModelCatalog::routesTaken(published, score_(), chosen_(), speeds_());
}

// Starts from the identifier's availability, so an identifier that failed makes the whole engine
// failed even when every route is installed. Each taken package is matched to its route by
// backendID, and the worst availability is kept.
TranscriptionEngineAvailability LanguageRoutedTranscriptionEngine::availability() const {
    auto answer = identifier_->availability();
    for (const auto& package : takenPackages()) {
        for (const auto& route : routes_) {
            if (route.package.backendID == package.backendID) {
                answer = worse(answer, route.engine->availability());
            }
        }
    }
    return answer;
}

// Only the route engines are asked, so the routed provenance itself is accepted only if some route
// engine accepts it.
bool LanguageRoutedTranscriptionEngine::produced(const TranscriptProvenance& provenance) const {
    return std::any_of(routes_.begin(), routes_.end(),
                       [&](const Route& route) { return route.engine->produced(provenance); });
}

// Taken packages are tried in routesTaken order, and the first whose engine is installed at that
// moment supplies the provenance; with none installed, the routed provenance is returned.
TranscriptProvenance LanguageRoutedTranscriptionEngine::silentProvenance() const {
    for (const auto& package : takenPackages()) {
        const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& each) {
            return each.package.backendID == package.backendID;
        });
        if (route != routes_.end() &&
            route->engine->availability() == TranscriptionEngineAvailability::installed) {
            return route->engine->provenance();
        }
    }
    return provenance_;
}

// The set removes repeats and sorts; routes {"da"} and {"en","da"} give {"da","en"}. A package
// without routing adds nothing.
std::vector<std::string> LanguageRoutedTranscriptionEngine::declaredLanguages() const {
    std::set<std::string> languages;
    for (const auto& route : routes_) {
        if (route.package.routing) {
            languages.insert(route.package.routing->languages.begin(),
                             route.package.routing->languages.end());
        }
    }
    return {languages.begin(), languages.end()};
}

TranscriptionEngineResult LanguageRoutedTranscriptionEngine::transcribe(
    std::span<const std::uint8_t> analysisAudio, std::string_view language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    const std::string told(language);
    const auto settled = SpokenLanguageStep::language(told, analysisAudio, *identifier_,
                                                      cancellation, declaredLanguages());
    // installed and packages are filled in step, so index i of each names the same route. Offering
    // the router only installed packages means a chosen package whose engine is missing is never
    // picked.
    std::vector<const Route*> installed;
    std::vector<ModelCatalog::Entry> packages;
    for (const auto& route : routes_) {
        if (route.engine->availability() != TranscriptionEngineAvailability::installed) continue;
        installed.push_back(&route);
        packages.push_back(route.package);
    }
    // The choices are read once; the choice for the settled language, if any, goes to the router
    // as a preferred backend id.
    const auto chosen = chosen_();
    const auto choice = chosen.find(settled);
    const auto package = LanguageRouter::route(
        settled, packages, score_(),
        choice == chosen.end() ? std::nullopt : std::optional<std::string>(choice->second),
        speeds_());
    // No package from the router and a package not among the installed routes both end up at
    // installed.end().
    const auto route =
        !package ? installed.end()
                 : std::find_if(installed.begin(), installed.end(), [&](const Route* each) {
                       return each->package.backendID == package->backendID;
                   });
    // Both cases above log the same line and throw the same error before any engine runs.
    if (route == installed.end()) {
        KavriLog::info(area, provenance_.backendID + ": no installed model transcribes " + settled +
                                 " at this score");
        throw CompanionBackendError::transcriptionBackendUnavailable();
    }
    const Route& taken = **route;
    KavriLog::debug(area,
                    provenance_.backendID + " routes to " + taken.engine->provenance().backendID);

    // Captured before the run: a token already held at the start, or a pause count that changes
    // during the run, means the elapsed time includes waiting, so that run is not measured.
    const auto pausesBefore = cancellation->pauseCount();
    const bool heldAtStart = !cancellation->pausedBy().empty();
    const auto start = std::chrono::steady_clock::now();
    auto result = taken.engine->transcribe(analysisAudio, settled, cancellation, progress);
    // Routing is needed as well, because the device is looked up by the engine of the package's
    // runner.
    if (!heldAtStart && cancellation->pauseCount() == pausesBefore && taken.package.routing) {
        const std::chrono::duration<double> working = std::chrono::steady_clock::now() - start;
        // Speeds are read again after the run; if they list no device for that engine, nothing is
        // measured.
        const auto speeds = speeds_();
        const auto device =
            speeds.devices.find(ModelCatalog::engine(taken.package.routing->runner));
        if (device != speeds.devices.end()) {
            // Audio seconds come from the byte count; 2 * 16,000 * 60 bytes give 60 seconds, and
            // the working seconds are the wall time measured around the run.
            measured_(taken.package.backendID, device->second,
                      static_cast<double>(analysisAudio.size()) / bytesPerAudioSecond,
                      working.count());
        }
    }
    // As in the identified engine, only "auto" marks the settled language on the result.
    const auto identified = language == SpokenLanguageRule::automatic
                                ? std::optional<std::string>(settled)
                                : std::nullopt;
    return SpokenLanguageStep::keeping(std::move(result), identified, analysisAudio);
}

}  // namespace kavri
