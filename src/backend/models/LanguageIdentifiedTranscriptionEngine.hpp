#pragma once
// Puts a spoken-language identifier in front of an engine that takes any catalog language (the
// cloud transcription engine), so that "auto" is settled before that engine runs and a told
// language outside the catalog's recording languages is refused. Everything else is the inner
// engine's. No mutable state; any thread; transcribe blocks as the inner engine's does.

#include <memory>

#include "backend/models/SpokenLanguageIdentifier.hpp"
#include "backend/models/TranscriptionEngine.hpp"

namespace kavri {

class LanguageIdentifiedTranscriptionEngine : public TranscriptionEngine {
  public:
    // Neither may be null.
    LanguageIdentifiedTranscriptionEngine(std::shared_ptr<TranscriptionEngine> engine,
                                          std::shared_ptr<SpokenLanguageIdentifier> identifier);

    TranscriptProvenance provenance() const override { return engine_->provenance(); }
    TranscriptionEngineAvailability availability() const override {
        return engine_->availability();
    }
    std::exception_ptr unavailableError() const override { return engine_->unavailableError(); }
    // Throws as SpokenLanguageStep::language does; the inner engine's errors pass unchanged.
    TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;
    bool produced(const TranscriptProvenance& provenance) const override {
        return engine_->produced(provenance);
    }
    TranscriptProvenance silentProvenance() const override { return engine_->silentProvenance(); }

  private:
    std::shared_ptr<TranscriptionEngine> engine_;
    std::shared_ptr<SpokenLanguageIdentifier> identifier_;
};

}  // namespace kavri
