#pragma once
// The recordings kept on this computer: "<folder>/<recordingId>/" holds the phone's record
// plaintext verbatim ("record.json", absent for an imported recording), the audio as copied
// (48 kHz 16-bit mono little-endian PCM, "audio.pcm") and the copy's name ("name.txt", when one
// is known).
//
// Crash safety: a new recording is built in a hidden pending folder whose every file is written
// and flushed, then the folder is placed under the recording's identifier in one rename (a
// recording already there is exchanged with it in one rename and then removed); a record update
// goes through a hidden pending file and an atomic rename; a delete first renames the folder
// aside to a hidden name. So after a kill at any point each recording is whole (old or new) or
// gone; the hidden leftovers are removed by removeLeftovers at start-up. Audio streams from its
// source to the pending file piece by piece and is never held whole.
//
// Identifiers are 32 lower-case hexadecimal digits. Errors: PrivateBetaOperationError::
// invalidValue for another identifier or a recording that is not kept; SystemError for the
// system's own failures; the audio source's errors pass on. A failed write leaves nothing new.
// Any thread: placing, updating and deleting are serialised under one lock; pending files are
// written outside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/StageAudioSource.hpp"
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"

namespace kavri {

// One kept recording with a record: its identifier and the SHA-256 of its record bytes.
struct KeptRecording {
    std::string recordingID;
    std::string recordSha256;
    bool operator==(const KeptRecording&) const = default;
};

class RecordingStore {
  public:
    static constexpr std::string_view recordFileName = "record.json";
    static constexpr std::string_view audioFileName = "audio.pcm";
    static constexpr std::string_view nameFileName = "name.txt";
    // 10 seconds of 48 kHz 16-bit mono audio: the size of a fetched chunk.
    static constexpr std::int64_t chunkBytes = 960'000;

    // The next piece of audio bytes, or none after the last.
    using AudioPieces = std::function<std::optional<std::vector<std::uint8_t>>()>;

    // folder: the existing owner-only "Recordings" folder.
    explicit RecordingStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Removes what a killed run left: hidden pending and set-aside folders and files, at the top
    // and inside each recording. Call before any other use.
    void removeLeftovers();

    // Keeps a recording: its record bytes verbatim, the audio's pieces in order, and its name.
    // Replaces a recording kept under the same identifier as a whole.
    void copy(std::string_view recordingID, std::span<const std::uint8_t> record,
              StageAudioSource& audio, const std::optional<std::string>& name);
    // As copy, the audio given by pieces and without a record (an imported recording).
    void keepAudio(std::string_view recordingID, const AudioPieces& pieces,
                   const std::optional<std::string>& name);
    // Replaces the record of a kept recording atomically.
    void updateRecord(std::string_view recordingID, std::span<const std::uint8_t> record);
    // Deletes a recording; true when one was kept.
    bool remove(std::string_view recordingID);
    // Deletes every recording; answers how many there were.
    std::size_t removeAll();

    // The kept recordings that have a record, in rising identifier order.
    std::vector<KeptRecording> recordings() const;
    bool contains(std::string_view recordingID) const;
    // The kept record's bytes; invalidValue when the recording or its record is missing.
    std::vector<std::uint8_t> record(std::string_view recordingID) const;
    std::optional<std::string> name(std::string_view recordingID) const;
    std::int64_t audioBytes(std::string_view recordingID) const;
    // The audio cut in chunkBytes pieces, numbered from 0, with byte counts and digests.
    std::vector<PrivateBetaFetchedChunkInfo> chunks(std::string_view recordingID) const;
    // The PCM of one chunk; invalidValue for a sequence past the audio.
    std::vector<std::uint8_t> chunk(std::string_view recordingID, std::int64_t sequence) const;
    // Streams the audio (in pieces of at most pieceBytes) to each, from the start.
    void readAudio(std::string_view recordingID, std::size_t pieceBytes,
                   const std::function<void(std::span<const std::uint8_t>)>& each) const;

    // Whether text is a recording identifier: 32 lower-case hexadecimal digits.
    static bool isRecordingID(std::string_view text) noexcept;

  private:
    std::filesystem::path recordingFolder(std::string_view recordingID) const;
    std::filesystem::path keptFolder(std::string_view recordingID) const;
    void keep(std::string_view recordingID, std::optional<std::span<const std::uint8_t>> record,
              const AudioPieces& pieces, const std::optional<std::string>& name);
    void place(const std::filesystem::path& pending, std::string_view recordingID);

    std::filesystem::path folder_;
    mutable std::mutex lock_;
};

}  // namespace kavri
