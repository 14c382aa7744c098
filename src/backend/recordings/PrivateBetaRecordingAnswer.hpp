#pragma once
// What the recording stages answer the phone with: copy receipts, pulled changes, fetched
// recordings and the computer's part of a problem report. Each answer gives its own fields; the
// one writer adds the five envelope keys and writes the sealed plaintext. Any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaAnalysisManifest;

// The four values every answer takes from its operation: the manifest request's identifiers, the
// manifest's digest, and the answer time cut to whole milliseconds.
struct RecordingAnswerEnvelope {
    std::string requestID;
    std::string recordingID;
    std::string manifestSHA256;
    UtcMilliseconds createdAt;

    // Never throws but for memory.
    static RecordingAnswerEnvelope of(const PrivateBetaAnalysisManifest& manifest,
                                      std::chrono::system_clock::time_point createdAt);
};

class PrivateBetaRecordingAnswer {
  public:
    virtual ~PrivateBetaRecordingAnswer() = default;

    // The answer type's version text (each answer type's static `version`).
    virtual std::string_view answerVersion() const = 0;
    // 32 lower-case hexadecimal digits each.
    virtual const std::string& requestID() const = 0;
    virtual const std::string& recordingID() const = 0;
    // 64 lower-case hexadecimal digits.
    virtual const std::string& manifestSHA256() const = 0;
    // Whole milliseconds.
    virtual UtcMilliseconds createdAt() const = 0;
    // The answer's own keys, a JSON object.
    virtual Json answerFields() const = 0;

    // The answer fields merged with "version", "requestId", "recordingId", "manifestSha256" and
    // "createdAtUtc" (the envelope wins a clash), written compact with keys sorted at every
    // depth and "/" bare. The same answer always gives the same bytes. Throws JsonWriteError
    // for a value JSON cannot hold, which no answer of this system holds.
    std::string plaintext() const;
};

// An answer whose envelope values come from its operation's manifest and answer time.
class ManifestRecordingAnswer : public PrivateBetaRecordingAnswer {
  public:
    const std::string& requestID() const override { return envelope_.requestID; }
    const std::string& recordingID() const override { return envelope_.recordingID; }
    const std::string& manifestSHA256() const override { return envelope_.manifestSHA256; }
    UtcMilliseconds createdAt() const override { return envelope_.createdAt; }

  protected:
    ManifestRecordingAnswer(const PrivateBetaAnalysisManifest& manifest,
                            std::chrono::system_clock::time_point createdAt)
        : envelope_(RecordingAnswerEnvelope::of(manifest, createdAt)) {}

  private:
    RecordingAnswerEnvelope envelope_;
};

}  // namespace kavri
