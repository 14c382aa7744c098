#pragma once
// The parsed settings text of a notes run: model request parameters of the first and second
// attempt, the plan for long recordings, the commentary words and the fallback words.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

// The two-stage plan for long recordings.
class NotesLongRecording {
  public:
    // Throws KavriRulesError::refused("the run's long-recording stages are not their shape")
    // unless thresholdTokens >= 1, 0 <= overlapTokens < chunkTokens and maxTokens >= 1.
    NotesLongRecording(std::int64_t thresholdTokens, std::int64_t chunkTokens,
                       std::int64_t overlapTokens, std::int64_t maxTokens, std::string stage1,
                       std::string stage2Block);

    // Transcripts measured above this many tokens are written in two stages.
    std::int64_t thresholdTokens() const noexcept { return thresholdTokens_; }
    // Token budget of one stage-one chunk.
    std::int64_t chunkTokens() const noexcept { return chunkTokens_; }
    // Most tokens of lines that a chunk repeats from the end of the one before.
    std::int64_t overlapTokens() const noexcept { return overlapTokens_; }
    // Answer limit of each stage-one question.
    std::int64_t maxTokens() const noexcept { return maxTokens_; }
    // Template of the stage-one user part.
    const std::string& stage1() const noexcept { return stage1_; }
    // Template of the first user part of the stage-two question.
    const std::string& stage2Block() const noexcept { return stage2Block_; }

    bool operator==(const NotesLongRecording&) const = default;

  private:
    std::int64_t thresholdTokens_;
    std::int64_t chunkTokens_;
    std::int64_t overlapTokens_;
    std::int64_t maxTokens_;
    std::string stage1_;
    std::string stage2Block_;
};

class NotesSettings {
  public:
    using Words = std::map<std::string, std::map<std::string, std::string>>;

    // Parses a settings JSON text. Throws KavriRulesError::refused with "the run's settings are
    // not their shape" or "the run's long-recording stages are not their shape". Any thread.
    explicit NotesSettings(std::string_view text);

    // Request parameters of the first attempt: every top-level key but the five of the rules.
    const Json& request() const noexcept { return *request_; }
    // Parameters that replace or add to request() on the second attempt; an empty object when
    // absent.
    const Json& retry() const noexcept { return *retry_; }
    // The parameters of the numbered attempt (1 = first): request() for attempt 1, otherwise
    // request() with every key of retry() written over it.
    Json request(int attempt) const;

    // Whether the engine may cache the first user part of a direct question.
    bool cacheTranscript() const noexcept { return cacheTranscript_; }
    // Absent: every transcript is asked directly.
    const std::optional<NotesLongRecording>& longRecording() const noexcept {
        return longRecording_;
    }
    // Lower-cased commentary words; trailing answer lines holding one are removed.
    const std::vector<std::string>& commentary() const noexcept { return commentary_; }
    // What the language placeholder becomes when the language is not known.
    const std::string& unknownLanguage() const noexcept { return unknownLanguage_; }
    // What the speakers placeholder becomes when nobody is named.
    const std::string& unknownSpeakers() const noexcept { return unknownSpeakers_; }
    // Language code -> word key -> text, as the settings give them.
    const Words& words() const noexcept { return words_; }

  private:
    // Held by pointer so that this header needs only the JSON forward declarations; never null.
    std::shared_ptr<const Json> request_;
    std::shared_ptr<const Json> retry_;
    bool cacheTranscript_ = false;
    std::optional<NotesLongRecording> longRecording_;
    std::vector<std::string> commentary_;
    std::string unknownLanguage_;
    std::string unknownSpeakers_;
    Words words_;
};

}  // namespace kavri
