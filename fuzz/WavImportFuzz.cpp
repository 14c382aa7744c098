// Feeds arbitrary bytes to the import's WAV reader, handed out in reads of varying length (the
// first byte sets the longest read). Refusals must be the import's own error; what reads must
// give exactly the frames its header promised, as mono 16-bit samples.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "backend/recordings/WavImport.hpp"

namespace {

using namespace kavri;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t longestRead = std::size_t{data[0]} + 1;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    const WavImport::Read read = [&](std::span<std::uint8_t> buffer) {
        const std::size_t count = std::min({buffer.size(), rest.size(), longestRead});
        if (count > 0) std::memcpy(buffer.data(), rest.data(), count);
        rest = rest.subspan(count);
        return count;
    };
    try {
        WavImport wav(read);
        check(wav.channels() == 1 || wav.channels() == 2);
        check(wav.frameCount() > 0 && wav.frameCount() <= WavImport::maximumFrames);
        std::int64_t frames = 0;
        while (const auto piece = wav.nextPiece()) {
            check(!piece->empty() && piece->size() % 2 == 0);
            check(static_cast<std::int64_t>(piece->size()) <= 2 * WavImport::pieceFrames);
            frames += static_cast<std::int64_t>(piece->size() / 2);
        }
        check(frames == wav.frameCount());
    } catch (const RecordingImportError&) {
    }
    return 0;
}
