#pragma once
// Writing a kept recording out for the person: as a WAV file (48 kHz 16-bit mono PCM), or as a
// ZIP bundle of stored (uncompressed) entries: the bundle's files in order, then, when the bundle
// names the recording, its audio as "<name>.wav"; every entry stamped with the bundle's MS-DOS
// date and time words. The target is replaced atomically (a hidden temporary file beside it,
// flushed, renamed over it); the audio streams from the store and is never held whole.
//
// Throws PrivateBetaOperationError::invalidValue for a recording that is not kept or a bundle
// too large for a ZIP without 64-bit extensions, and SystemError for the system's own failures;
// the target then stays as it was. Any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "backend/recordings/RecordingStore.hpp"
#include "channels/desktop/DesktopBundle.hpp"

namespace kavri {

struct RecordingsExport {
    static void writeWav(const RecordingStore& store, std::string_view recordingID,
                         const std::filesystem::path& target);
    static void writeBundle(const RecordingStore& store, std::string_view recordingID,
                            const DesktopBundle& bundle, const std::filesystem::path& target);

    // The 44-byte RIFF header of a 48 kHz 16-bit mono WAV holding dataBytes bytes of samples.
    static std::vector<std::uint8_t> wavHeader(std::uint32_t dataBytes);
    // The CRC-32 (ISO-HDLC, as ZIP uses it) of bytes, continued from crc (0 to start).
    static std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
};

}  // namespace kavri
