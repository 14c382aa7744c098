// Copying a recording into the recording store beside the plain baseline of writing the same
// bytes to one file and flushing it, in the same run: one hour of 48 kHz 16-bit mono audio is
// 345.6 MB, handed over in 10-second pieces as the copy's audio source gives them. The store's
// extra steps (pending folder, record and name files, flushes, the placing rename) should cost
// little: the goal is a throughput of at least 0.7 times the baseline's. The memory counters
// show the heap held at the copy's peak over what was held before; it must not grow with length.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/recordings/RecordingStore.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::recordingstorebench {
namespace {

constexpr std::int64_t pieceBytes = 960'000;
constexpr std::int64_t piecesPerMinute = 6;
const std::string recordingID = "0123456789abcdef0123456789abcdef";
const std::string record(40'000, 'r');

double heapMegabytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1e6;
}

std::vector<std::uint8_t> patternPiece(std::int64_t index) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(pieceBytes));
    for (std::size_t i = 0; i < piece.size(); i += 64)
        piece[i] = static_cast<std::uint8_t>(index + static_cast<std::int64_t>(i));
    return piece;
}

// Hands out fresh pieces, as the sealed audio does, and notes the heap's peak between reads.
class PatternAudio final : public StageAudioSource {
  public:
    explicit PatternAudio(std::int64_t pieces) : pieces_(pieces) {}
    std::int64_t pieceCount() const override { return pieces_; }
    std::int64_t frameCount() const override { return pieces_ * pieceBytes / 2; }
    // The heap is sampled with the piece handed out alive, as the store holds it next.
    std::vector<std::uint8_t> read(std::int64_t index) override {
        auto piece = patternPiece(index);
        peakMegabytes = std::max(peakMegabytes, heapMegabytes());
        return piece;
    }
    double peakMegabytes = 0;

  private:
    std::int64_t pieces_;
};

// The store's copy of a recording of state.range(0) minutes.
void CopyIntoStore(benchmark::State& state) {
    const std::int64_t pieces = state.range(0) * piecesPerMinute;
    testing::ScratchFolder folder;
    RecordingStore store(folder.path());
    double held = 0;
    for (auto _ : state) {
        PatternAudio audio(pieces);
        const double before = heapMegabytes();
        store.copy(recordingID,
                   {reinterpret_cast<const std::uint8_t*>(record.data()), record.size()}, audio,
                   std::string("Weekly planning"));
        held = std::max(held, audio.peakMegabytes - before);
        state.PauseTiming();
        store.remove(recordingID);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * pieces * pieceBytes);
    state.counters["peakHeldMB"] = held;
}
BENCHMARK(CopyIntoStore)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same pieces written to one new file, flushed and closed.
void PlainWriteAndFlush(benchmark::State& state) {
    const std::int64_t pieces = state.range(0) * piecesPerMinute;
    testing::ScratchFolder folder;
    const auto path = folder.path() / "audio.pcm";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        for (std::int64_t i = 0; i < pieces; ++i) {
            const auto piece = patternPiece(i);
            if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                std::abort();
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * pieces * pieceBytes);
}
BENCHMARK(PlainWriteAndFlush)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavri::recordingstorebench
