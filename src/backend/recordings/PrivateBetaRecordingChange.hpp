#pragma once
// One numbered change the person made to one recording (a title, the archive state, an edited
// transcript, the transcript shown, a speaker's name, a line moved to another speaker, a dismissed
// review, the deletion), as the phone proposes it in a pull and the computer sends it back in the
// pull's answer. Every change, read or built, meets the same admission rules. Texts compare by
// canonical equivalence. Immutable values; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaRecordingChange {
  public:
    // The person's rewrite of a transcript: a new revision made from a parent revision. Its
    // revision identifiers are judged by the change that carries it.
    class TranscriptEdit {
      public:
        static constexpr std::size_t maximumSegments = 16'384;
        static constexpr std::size_t maximumTextBytes = 4'096;

        struct Segment {
            // Refuses nothing.
            Segment(std::int64_t sequence, std::int64_t startSample, std::int64_t endSample,
                    std::string text, std::string editState,
                    std::vector<std::int64_t> sourceSequences);

            std::int64_t sequence;
            std::int64_t startSample;
            std::int64_t endSample;
            std::string text;
            // "machine", "edited" or "deletedTombstone".
            std::string editState;
            std::vector<std::int64_t> sourceSequences;

            bool operator==(const Segment& other) const;
        };

        // Cuts createdAt to whole milliseconds; refuses nothing.
        TranscriptEdit(std::string revisionID, std::string parentRevisionID,
                       std::chrono::system_clock::time_point createdAt,
                       std::vector<Segment> segments);
        // A time already in whole milliseconds, of any year the UTC text can name.
        TranscriptEdit(std::string revisionID, std::string parentRevisionID,
                       UtcMilliseconds createdAt, std::vector<Segment> segments);
        // Reads a decoded value (null pointer: absent). Throws
        // PrivateBetaOperationError::invalidValue on any fault and nothing else.
        static TranscriptEdit read(const Json* json);
        // "revisionId", "parentRevisionId", "createdAtUtc" and "segments".
        Json json() const;

        const std::string& revisionID() const noexcept { return revisionID_; }
        const std::string& parentRevisionID() const noexcept { return parentRevisionID_; }
        UtcMilliseconds createdAt() const noexcept { return createdAt_; }
        const std::vector<Segment>& segments() const noexcept { return segments_; }

        bool operator==(const TranscriptEdit& other) const;

      private:
        std::string revisionID_;
        std::string parentRevisionID_;
        UtcMilliseconds createdAt_;
        std::vector<Segment> segments_;
    };

    // The eight kinds, in declaration order; each carries its before and after values.
    struct Title {
        std::optional<std::string> from;
        std::optional<std::string> to;
        bool operator==(const Title& other) const;
    };
    struct Archived {
        bool from = false;
        bool to = false;
        bool operator==(const Archived&) const = default;
    };
    struct TranscriptEdited {
        std::string from;
        TranscriptEdit edit;
        bool operator==(const TranscriptEdited& other) const;
    };
    struct TranscriptChoice {
        std::string from;
        std::string to;
        bool operator==(const TranscriptChoice& other) const;
    };
    struct SpeakerName {
        std::string speakersRevisionID;
        std::int64_t speaker = 0;
        std::optional<std::string> from;
        std::optional<std::string> to;
        bool operator==(const SpeakerName& other) const;
    };
    struct LineCorrection {
        std::string speakersRevisionID;
        std::string transcriptRevisionID;
        std::int64_t segment = 0;
        std::optional<std::int64_t> from;
        std::optional<std::int64_t> to;
        bool operator==(const LineCorrection& other) const;
    };
    struct ReviewDismissed {
        std::int64_t sequence = 0;
        bool operator==(const ReviewDismissed&) const = default;
    };
    struct Delete {
        bool operator==(const Delete&) const = default;
    };
    using Kind = std::variant<Title, Archived, TranscriptEdited, TranscriptChoice, SpeakerName,
                              LineCorrection, ReviewDismissed, Delete>;

    static constexpr std::size_t maximumTitleScalars = 80;
    static constexpr std::size_t maximumSpeakerNameScalars = 64;
    static constexpr std::uint64_t speakerLimit = 64;
    static constexpr std::uint64_t segmentLimit = 16'384;

    // Throws PrivateBetaOperationError::invalidValue unless sequence is 1 or more, recordingID is
    // 32 lower-case hexadecimal digits and the kind is admitted; cuts createdAt to milliseconds.
    PrivateBetaRecordingChange(std::int64_t sequence, std::string recordingID, Kind kind,
                               std::chrono::system_clock::time_point createdAt);
    // The same with a time already in whole milliseconds, of any year the UTC text can name.
    PrivateBetaRecordingChange(std::int64_t sequence, std::string recordingID, Kind kind,
                               UtcMilliseconds createdAt);
    // Reads the seven-key object. Throws PrivateBetaOperationError::invalidValue on any fault
    // and nothing else.
    static PrivateBetaRecordingChange read(const Json& json);
    // The seven keys; null for every absent value. Refuses nothing.
    Json json() const;

    // The JSON word of a kind ("title", "transcript_edit", ...).
    static std::string_view word(const Kind& kind) noexcept;
    // Whether a kind meets its admission rule.
    static bool admitted(const Kind& kind);

    std::int64_t sequence() const noexcept { return sequence_; }
    const std::string& recordingID() const noexcept { return recordingID_; }
    const Kind& kind() const noexcept { return kind_; }
    UtcMilliseconds createdAt() const noexcept { return createdAt_; }

    bool operator==(const PrivateBetaRecordingChange&) const = default;

  private:
    std::int64_t sequence_;
    std::string recordingID_;
    Kind kind_;
    UtcMilliseconds createdAt_;
};

}  // namespace kavri
