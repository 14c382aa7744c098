#pragma once
// The three cloud engines: transcription, speaker turns and notes through an OpenRouter model.
// They fit the stage contracts of the local engines and hand the work to the shared OpenRouter
// rules over one transport that carries each request body to the cloud service. Each engine is
// made for one backend id ("openrouter:" and the model slug), is immutable and keeps no state
// between calls; calls block their thread until the rules finish and may come from any thread.
// Availability follows whether a service key is stored. Whatever the rules or the transport
// throw passes unchanged; results of earlier windows are dropped with the error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/OutlineGenerationEngine.hpp"
#include "backend/models/SpeakerIdentificationEngine.hpp"
#include "backend/models/TranscriptionEngine.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"
#include "rules/openrouter/OpenRouterOutlineRules.hpp"
#include "rules/openrouter/OpenRouterSpeakerRules.hpp"
#include "rules/openrouter/OpenRouterTranscriptionRules.hpp"

namespace kavri {

// Carries request bodies to the cloud service. One object is shared by every cloud engine; its
// members may be called from any thread.
class OpenRouterTranscriptionTransport {
  public:
    virtual ~OpenRouterTranscriptionTransport() = default;
    // Whether a cloud-service key is stored; false when the answer does not come in time.
    virtual bool keyStored() = 0;
    // Carries one complete body and answers the service's reply as it came, whatever its
    // status. Throws OpenRouterTranscriptionError: cancelled when the token is cancelled before
    // or while waiting, requestFailed when the request failed or no reply came in time,
    // keyMissing when no key is stored, requestRefused when the cloud program refused the
    // request. Blocks until the reply, the failure or the cancellation.
    virtual OpenRouterTranscriptionResponse send(
        const std::string& requestBody,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) = 0;
};

// The rules' sending interface over a transport and one call's token; lives for one call.
class TransportSending final : public OpenRouterSending {
  public:
    TransportSending(std::shared_ptr<OpenRouterTranscriptionTransport> transport,
                     std::shared_ptr<TranscriptionCancellation> cancellation)
        : transport_(std::move(transport)), cancellation_(std::move(cancellation)) {}

    bool isCancelled() const override { return cancellation_->isCancelled(); }
    void waitWhilePaused() override { cancellation_->waitWhilePaused(); }
    OpenRouterTranscriptionResponse send(const std::string& requestBody) override {
        return transport_->send(requestBody, cancellation_);
    }

  private:
    std::shared_ptr<OpenRouterTranscriptionTransport> transport_;
    std::shared_ptr<TranscriptionCancellation> cancellation_;
};

// The rules' progress function for an engine call: hands the caller each report that makes an
// EngineProgress (no finished lines) and drops the others; an empty callback drops all. Keeps a
// reference to progress, which must outlive it.
std::function<void(std::int64_t done, std::int64_t total)> openRouterProgress(
    const EngineProgressCallback& progress);

class OpenRouterTranscriptionEngine final : public TranscriptionEngine {
  public:
    // The rules' models, copied on first use.
    static const std::map<std::string, std::string>& models();
    static constexpr std::string_view engineRevision = OpenRouterTranscriptionRules::engineRevision;

    // Throws CompanionBackendError::unknownTranscriptionBackend when the id names no model slug.
    OpenRouterTranscriptionEngine(const std::string& backendID,
                                  std::shared_ptr<OpenRouterTranscriptionTransport> transport);
    // Takes the slug as given.
    OpenRouterTranscriptionEngine(const std::string& backendID, std::string slug,
                                  std::shared_ptr<OpenRouterTranscriptionTransport> transport);

    const std::string& slug() const noexcept { return slug_; }
    TranscriptProvenance provenance() const override { return provenance_; }
    // installed when a key is stored, notInstalled otherwise.
    TranscriptionEngineAvailability availability() const override;
    // OpenRouterTranscriptionError::keyMissing.
    std::exception_ptr unavailableError() const override;
    // Throws CompanionBackendError::languageNotTranscribed for a language the catalog refuses
    // and PrivateBetaOperationError::invalidValue for refused audio, both before anything is
    // sent. With "auto" no language hint is sent and each window that gave segments in an
    // admitted language adds a language run.
    TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;

  private:
    std::string slug_;
    std::shared_ptr<OpenRouterTranscriptionTransport> transport_;
    TranscriptProvenance provenance_;
};

class OpenRouterSpeakerIdentificationEngine final : public SpeakerIdentificationEngine {
  public:
    static const std::map<std::string, std::string>& models();
    static constexpr std::string_view engineRevision = OpenRouterSpeakerRules::engineRevision;

    // Throws CompanionBackendError::speakerIdentificationUnavailable when the id names no slug.
    OpenRouterSpeakerIdentificationEngine(
        const std::string& backendID, std::shared_ptr<OpenRouterTranscriptionTransport> transport);
    OpenRouterSpeakerIdentificationEngine(
        const std::string& backendID, std::string slug,
        std::shared_ptr<OpenRouterTranscriptionTransport> transport);

    const std::string& slug() const noexcept { return slug_; }
    SpeakerIdentificationProvenance provenance() const override { return provenance_; }
    TranscriptionEngineAvailability availability() const override;
    std::exception_ptr unavailableError() const override;
    // Throws PrivateBetaOperationError::invalidValue for refused audio (before anything is
    // sent) and for a turn the service gives that is no possible turn (start not before end, a
    // negative start, a speaker outside 0 … 63).
    SpeakerIdentificationResult identifySpeakers(
        std::span<const std::uint8_t> analysisAudio,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;
    using SpeakerIdentificationEngine::identifySpeakers;

  private:
    std::string slug_;
    std::shared_ptr<OpenRouterTranscriptionTransport> transport_;
    SpeakerIdentificationProvenance provenance_;
};

class OpenRouterOutlineEngine final : public OutlineGenerationEngine {
  public:
    static const std::map<std::string, std::string>& models();
    static constexpr std::string_view engineRevision = OpenRouterOutlineRules::engineRevision;

    // Throws CompanionBackendError::outlineGenerationUnavailable when the id names no slug.
    OpenRouterOutlineEngine(const std::string& backendID,
                            std::shared_ptr<OpenRouterTranscriptionTransport> transport);
    OpenRouterOutlineEngine(const std::string& backendID, std::string slug,
                            std::shared_ptr<OpenRouterTranscriptionTransport> transport);

    const std::string& slug() const noexcept { return slug_; }
    OutlineProvenance provenance() const override { return provenance_; }
    TranscriptionEngineAvailability availability() const override;
    std::exception_ptr unavailableError() const override;
    // The rules' notes, unchanged.
    GeneratedOutline generate(const std::vector<OutlineLine>& lines, const OutlineRun& run,
                              const std::optional<std::string>& language,
                              const std::shared_ptr<TranscriptionCancellation>& cancellation,
                              const EngineProgressCallback& progress) override;

  private:
    std::string slug_;
    std::shared_ptr<OpenRouterTranscriptionTransport> transport_;
    OutlineProvenance provenance_;
};

}  // namespace kavri
