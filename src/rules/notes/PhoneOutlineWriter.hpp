#pragma once
// The one procedure by which notes are written for one recording in one output format when the
// phone asks with a cloud notes model: check the request, refuse while a recording runs, read
// the transcript, have the notes written, keep them with what identifies how they were made, and
// say in which fixed way it failed. Reading, writing, keeping and the running-recording test
// come in as functions, so each program supplies its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/notes/GeneratedOutline.hpp"
#include "rules/notes/OutlineLine.hpp"
#include "rules/notes/OutlineRun.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

// A recording's current transcript as the reader answers it.
struct PhoneOutlineTranscript {
    std::string revisionId;
    std::vector<OutlineLine> lines;
    std::optional<std::string> recordingLanguage;
    std::optional<std::string> speakersRevisionId;  // the speaker labels used, when any
    std::optional<std::string> speakersSha256;

    bool operator==(const PhoneOutlineTranscript&) const = default;
};

// Written notes with everything that identifies how they were made, as the keeper gets them.
struct PhoneOutlineKept {
    std::string recordingId;
    std::string format;  // the run's formatID
    std::string backendId;
    std::string transcriptRevisionId;
    std::optional<std::string> speakersRevisionId;
    std::optional<std::string> speakersSha256;
    std::string promptSha256;
    std::string promptVersion;
    GeneratedOutline outline;

    bool operator==(const PhoneOutlineKept&) const = default;
};

// How a write ended: saved, or failed with the reason the phone shows.
struct PhoneOutlineOutcome {
    std::optional<OpenRouterCallReasons::Outline> failure;  // none when saved

    static PhoneOutlineOutcome saved() { return {}; }
    static PhoneOutlineOutcome failed(OpenRouterCallReasons::Outline reason) { return {reason}; }
    bool isSaved() const noexcept { return !failure; }

    bool operator==(const PhoneOutlineOutcome&) const = default;
};

struct PhoneOutlineWriter {
    using RecordingActive = std::function<bool()>;
    // The recording's current transcript, none when it has none; may throw.
    using TranscriptReader =
        std::function<std::optional<PhoneOutlineTranscript>(const std::string& recordingId)>;
    // Writes notes for the lines with the run and the recording's language; may throw.
    using Generate = std::function<GeneratedOutline(
        const std::vector<OutlineLine>&, const OutlineRun&, const std::optional<std::string>&)>;
    using Keep = std::function<void(const PhoneOutlineKept&)>;
    using Written = std::function<void(const std::string& recordingId)>;

    std::string area;       // the log area of its lines
    std::string backendId;  // "openrouter:" and a model name
    RecordingActive recordingActive;
    TranscriptReader transcript;
    Generate generate;
    Keep save;
    Written written;

    // True for "openrouter:" followed by a model name of the cloud's shape.
    static bool admits(std::string_view backendId);

    // Writes and keeps notes for the recording. Throws KavriRulesError::refused, before logging
    // anything, for an identifier that is not 32 lower-case hex or a backend not admitted;
    // passes on an error of `generate` that is not the cloud's, a format refusal or the rules'
    // (after logging it), and a failure of `save` (unlogged). Every other failure is answered
    // as a failed outcome and logged. Calls the functions on the caller's thread.
    PhoneOutlineOutcome write(const std::string& recordingId, const OutlineRun& run) const;
};

}  // namespace kavri
