/*
 * Three test engines implement the transcription, speaker and outline contracts. Each records what
 * a run was given (byte or line count, language) and returns values the test put in its public
 * fields. Each builds its own provenance from the backend id, "rev-1" and fakeDigest. MemoryAudio
 * serves audio pieces held in memory and reports whatever frame count it was given.
 */
#pragma once
// For tests: engines of the three stages whose answers a test sets, and audio held in memory.
// Each fake counts its runs; a test sets its fields before handing it out and reads them after
// the run returns (one thread at a time).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/models/OutlineGenerationEngine.hpp"
#include "backend/models/SpeakerIdentificationEngine.hpp"
#include "backend/models/StageAudioSource.hpp"
#include "backend/models/TranscriptionEngine.hpp"

namespace kavri::testing {

// Sixty-four 'a' characters, used as a digest of fixed length in every fake provenance.
inline const std::string fakeDigest(64, 'a');

class FakeTranscriptionEngine : public TranscriptionEngine {
  public:
    explicit FakeTranscriptionEngine(
        std::string backendID,
        TranscriptionEngineAvailability state = TranscriptionEngineAvailability::installed)
        : own{std::move(backendID), "rev-1", "identity", fakeDigest}, state(state) {}

    TranscriptProvenance provenance() const override { return own; }
    TranscriptionEngineAvailability availability() const override { return state; }
    TranscriptionEngineResult transcribe(std::span<const std::uint8_t> audio,
                                         std::string_view language,
                                         const std::shared_ptr<TranscriptionCancellation>&,
                                         const EngineProgressCallback&) override {
        // The counters are updated before the result check, so a run that throws is still counted
        // and its inputs recorded.
        ++runs;
        heardBytes = audio.size();
        heardLanguage = std::string(language);
        // With no result set, every run throws std::runtime_error.
        if (!result) throw std::runtime_error("the fake engine has no result");
        return *result;
    }
    // Differs from own only by the "-silent" suffix on engineRevision. The inherited produced
    // compares with provenance() exactly, so a silent provenance never counts as produced by this
    // engine.
    TranscriptProvenance silentProvenance() const override {
        TranscriptProvenance silent = own;
        silent.engineRevision += "-silent";
        return silent;
    }

    TranscriptProvenance own;
    TranscriptionEngineAvailability state;
    std::optional<TranscriptionEngineResult> result;
    int runs = 0;
    std::size_t heardBytes = 0;
    std::string heardLanguage;
};

class FakeSpeakerEngine : public SpeakerIdentificationEngine {
  public:
    explicit FakeSpeakerEngine(
        std::string backendID,
        TranscriptionEngineAvailability state = TranscriptionEngineAvailability::installed)
        : own{std::move(backendID), "rev-1", fakeDigest, fakeDigest}, state(state) {}

    SpeakerIdentificationProvenance provenance() const override { return own; }
    TranscriptionEngineAvailability availability() const override { return state; }
    SpeakerIdentificationResult identifySpeakers(std::span<const std::uint8_t> audio,
                                                 const std::shared_ptr<TranscriptionCancellation>&,
                                                 const EngineProgressCallback&) override {
        ++runs;
        heardBytes = audio.size();
        // resultProvenance lets a test return a provenance other than own; when unset, own is
        // used.
        return SpeakerIdentificationResult(turns, resultProvenance.value_or(own), std::nullopt);
    }
    using SpeakerIdentificationEngine::identifySpeakers;

    SpeakerIdentificationProvenance own;
    TranscriptionEngineAvailability state;
    std::vector<SpeakerTurnSpan> turns;
    std::optional<SpeakerIdentificationProvenance> resultProvenance;
    int runs = 0;
    std::size_t heardBytes = 0;
};

class FakeOutlineEngine : public OutlineGenerationEngine {
  public:
    explicit FakeOutlineEngine(
        std::string backendID,
        TranscriptionEngineAvailability state = TranscriptionEngineAvailability::installed)
        : own{std::move(backendID), "rev-1", "identity", fakeDigest}, state(state) {}

    OutlineProvenance provenance() const override { return own; }
    TranscriptionEngineAvailability availability() const override { return state; }
    GeneratedOutline generate(const std::vector<OutlineLine>& lines, const OutlineRun&,
                              const std::optional<std::string>&,
                              const std::shared_ptr<TranscriptionCancellation>& cancellation,
                              const EngineProgressCallback&) override {
        ++runs;
        heardLines = lines.size();
        // Cancels the shared token during the run, so the caller finds it cancelled after the
        // engine returns. A failure, if set, is then rethrown; otherwise notes is returned.
        if (cancelWhileRunning) cancellation->cancel();
        if (failure) std::rethrow_exception(failure);
        return notes;
    }

    OutlineProvenance own;
    TranscriptionEngineAvailability state;
    // The default notes are a single summary heading and one line, built by an immediately invoked
    // lambda.
    GeneratedOutline notes = [] {
        GeneratedOutline written;
        written.markdown = "## Summary\nDone.";
        return written;
    }();
    std::exception_ptr failure;
    bool cancelWhileRunning = false;
    int runs = 0;
    std::size_t heardLines = 0;
};

// Audio of the given pieces that claims frames frames; counts the pieces read.
class MemoryAudio : public StageAudioSource {
  public:
    MemoryAudio(std::vector<std::vector<std::uint8_t>> pieces, std::int64_t frames)
        : pieces_(std::move(pieces)), frames_(frames) {}

    std::int64_t pieceCount() const override { return static_cast<std::int64_t>(pieces_.size()); }
    // The claimed frame count is returned as given; it is never checked against the pieces' sizes.
    std::int64_t frameCount() const override { return frames_; }
    std::vector<std::uint8_t> read(std::int64_t index) override {
        ++reads;
        // at() throws std::out_of_range for an index outside the pieces, after reads has already
        // been counted.
        return pieces_.at(static_cast<std::size_t>(index));
    }

    int reads = 0;

  private:
    std::vector<std::vector<std::uint8_t>> pieces_;
    std::int64_t frames_;
};

}  // namespace kavri::testing
