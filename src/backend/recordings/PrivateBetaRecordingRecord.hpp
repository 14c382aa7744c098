#pragma once
// The recording record the phone copies to this computer or changes on it: times, title, archive
// state, audio gaps, transcript revisions, speakers, outlines, origin and how the audio was taken
// in. Read only from the opened plaintext of an operation, refused as a whole on any fault. The
// nested revisions, speakers object and outlines are held exactly as decoded, never rewritten;
// whoever keeps a record keeps the plaintext it was read from, byte for byte, since the phone
// compares `sha256Hex` with the digest of its own bytes. Immutable; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"
#include "rules/language/IndexRange.hpp"

namespace kavri {

class PrivateBetaOperationRequest;

struct PrivateBetaRecordingOriginReading;

// The device that made a recording, a transcript revision or an outline.
class PrivateBetaRecordingOrigin {
  public:
    // A 64-digit lower-case hexadecimal key identifier and an optional admitted device name.
    // Throws PrivateBetaOperationError::invalidValue for anything else.
    PrivateBetaRecordingOrigin(std::string deviceKeyID, std::optional<std::string> name);

    // Invalid for a missing value, a non-object, an object with other keys than "deviceKeyId"
    // and "name", or a member that does not meet the rules above; valid without origin for null.
    // Never throws.
    static PrivateBetaRecordingOriginReading read(const Json* value);

    const std::string& deviceKeyID() const noexcept { return deviceKeyID_; }
    const std::optional<std::string>& name() const noexcept { return name_; }

    // Equal identifiers (code points) and names both absent or canonically equivalent.
    bool operator==(const PrivateBetaRecordingOrigin& other) const;

  private:
    std::string deviceKeyID_;
    std::optional<std::string> name_;
};

// What a decoded value gives: invalid, valid without an origin (null), or an origin.
struct PrivateBetaRecordingOriginReading {
    bool valid = false;
    std::optional<PrivateBetaRecordingOrigin> origin;
};

class PrivateBetaRecordingRecord {
  public:
    static constexpr std::string_view version = "kavri.recording-record.v1";
    static constexpr std::size_t maximumBytes = 12'582'912;
    static constexpr std::size_t maximumOutlines = 32;
    static constexpr std::size_t maximumRevisions = 16;
    static constexpr std::size_t maximumGaps = 4'096;
    static constexpr std::size_t maximumSegments = 16'384;
    static constexpr std::size_t maximumLanguageRuns = 16'384;
    static constexpr std::size_t maximumTitleScalars = 80;

    using KeySet = std::set<std::string, std::less<>>;
    // The 13 top-level keys, and the key sets of the nested objects; each built once.
    static const KeySet& keys();
    static const KeySet& revisionKeys();
    static const KeySet& segmentKeys();
    static const KeySet& languageRunKeys();
    static const KeySet& speakerKeys();
    static const KeySet& outlineKeys();
    // "original" and "decodedAac".
    static const KeySet& transcriptInputs();

    // Reads the opened plaintext of a copy_recording or update_recording operation against its
    // request. Throws PrivateBetaOperationError::invalidValue for every refusal (any other
    // stage, more than maximumBytes before parsing, any fault of the record or a nested object);
    // the strict reader's own error (PrivateBetaOperationWireError) passes through unchanged.
    PrivateBetaRecordingRecord(std::span<const std::uint8_t> plaintext,
                               const PrivateBetaOperationRequest& request);

    const std::string& recordingID() const noexcept { return recordingID_; }
    UtcMilliseconds startedAtUtc() const noexcept { return startedAtUtc_; }
    UtcMilliseconds endedAtUtc() const noexcept { return endedAtUtc_; }
    const std::optional<std::string>& title() const noexcept { return title_; }
    bool archived() const noexcept { return archived_; }
    // Half-open sample ranges in rising order, not overlapping.
    const std::vector<IndexRange>& gaps() const noexcept { return gaps_; }
    const std::vector<Json>& transcriptRevisions() const noexcept;
    const std::optional<Json>& speakers() const noexcept;
    const std::vector<Json>& outlines() const noexcept;
    const std::optional<PrivateBetaRecordingOrigin>& origin() const noexcept { return origin_; }
    bool recordingLeftOut() const noexcept { return recordingLeftOut_; }
    const std::string& audioInput() const noexcept { return audioInput_; }
    const std::string& recipientDeviceKeyID() const noexcept { return recipientDeviceKeyID_; }
    UtcMilliseconds requestExpiresAt() const noexcept { return requestExpiresAt_; }
    // SHA-256 of the plaintext as received, 64 lower-case hexadecimal digits.
    const std::string& sha256Hex() const noexcept { return sha256Hex_; }
    // The plaintext as received, byte for byte: what a keeper stores.
    std::span<const std::uint8_t> plaintext() const noexcept { return *plaintext_; }

    // Text rules shared by the record, its nested objects and other records. All pure and
    // callable from any thread; ill-formed UTF-8 answers false.
    //
    // No White_Space scalar at either end, 1 to maximum scalars (maximum at least 1), no scalar
    // of general category Cc.
    static bool admittedText(std::string_view text, std::size_t maximum);
    // 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
    static bool storeIdentifier(std::string_view text);
    // 1 to 256 bytes without a scalar below U+0020, from U+007F to U+009F, U+2028 or U+2029.
    static bool provenanceText(std::string_view text);
    // At most 64 characters: words of ASCII letters joined by one space or one hyphen.
    static bool admittedLanguage(std::string_view text);
    // "promptVersion" and "sampling" of an outline equal the notes prompts' own texts and
    // "promptSha256" is a 64-digit digest.
    static bool outlineProvenance(const Json& outline);
    // A present JSON boolean; the numbers 0 and 1 are not booleans.
    static bool isBool(const Json* value) noexcept;
    // The valid origin under "maker" of a revision or outline; none when missing, null or invalid.
    static std::optional<PrivateBetaRecordingOrigin> maker(const Json& object);

  private:
    struct Expected;
    PrivateBetaRecordingRecord(std::span<const std::uint8_t> plaintext, const Expected& expected);

    std::string recordingID_;
    UtcMilliseconds startedAtUtc_;
    UtcMilliseconds endedAtUtc_;
    std::optional<std::string> title_;
    bool archived_ = false;
    std::vector<IndexRange> gaps_;
    // The nested objects as decoded; shared, since they never change.
    struct Nested;
    std::shared_ptr<const Nested> nested_;
    std::optional<PrivateBetaRecordingOrigin> origin_;
    bool recordingLeftOut_ = false;
    std::string audioInput_;
    std::string recipientDeviceKeyID_;
    UtcMilliseconds requestExpiresAt_;
    std::string sha256Hex_;
    // Shared, since it never changes.
    std::shared_ptr<const std::vector<std::uint8_t>> plaintext_;
};

}  // namespace kavri
