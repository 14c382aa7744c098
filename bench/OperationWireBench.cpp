// The operation wire's receiving side. The frame accumulator over 1 KiB frames fed in 16 MiB
// reads against the same frames fed in 64 KiB reads (a buffer that shifts its front per frame
// falls far behind with the large reads). The receiver's path (carriesBody, then decode) over
// the largest recording-record envelope against one plain nlohmann parse of the same bytes and a
// plain base64 decode of its ciphertext.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::operationwirebench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream is filled by comparing against frameBytes rather than frame.size(), so it stays
// within streamBytes only while an encoded frame built from a frameBytes - 4 byte payload is
// exactly frameBytes long.
constexpr std::size_t frameBytes = 1024;
// 64 MiB is 67,108,864 bytes, which at 1,024 bytes a frame is 65,536 frames: 1,024 reads of 64 KiB
// or 4 reads of 16 MiB.
constexpr std::size_t streamBytes = std::size_t{64} << 20;

// Built once on first use, so both arguments and every iteration share it and the building is
// never timed.
const Bytes& frameStream() {
    static const Bytes stream = [] {
        const Bytes frame = PrivateBetaOperationFrameCodec::encode(Bytes(frameBytes - 4, 0x5a));
        Bytes all;
        // Reserving the full size up front keeps the repeated inserts from reallocating and
        // copying the growing stream.
        all.reserve(streamBytes);
        while (all.size() + frameBytes <= streamBytes)
            all.insert(all.end(), frame.begin(), frame.end());
        return all;
    }();
    return stream;
}

// Each iteration starts a fresh accumulator, so no partial frame or buffered bytes carry from one
// pass into the next; the frames each append hands back are counted.
void BM_FrameAccumulator(benchmark::State& state) {
    const Bytes& stream = frameStream();
    const auto readBytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        PrivateBetaOperationFrameAccumulator accumulator;
        std::size_t frames = 0;
        // The last read is clipped to what is left, stream.size() - at. With 1,024-byte frames
        // both read sizes divide the stream evenly, so the clip changes nothing there.
        for (std::size_t at = 0; at < stream.size(); at += readBytes)
            frames +=
                accumulator
                    .append(std::span(stream).subspan(at, std::min(readBytes, stream.size() - at)))
                    .size();
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
// The argument is the read size in bytes: 65,536 and 16,777,216.
BENCHMARK(BM_FrameAccumulator)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// One fixed instant is used both to build the manifest and to decode, so every run checks against
// the same time.
const auto now =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'740'826'800'000));
// Three times 4,194,309 is 12,582,927, so the filling loop covers all but the last byte, which
// stays zero from resize.
constexpr std::size_t recordBytes = 12'582'928;

// The largest sealed record: a third of its 3-byte groups are FF FF FF, whose base64 "////" the
// writer spells "\/\/\/\/", which brings the envelope near its bound.
struct LargestRecord {
    Bytes ciphertext;
    // Optional so the manifest can be built late, with emplace, from the JSON once its record
    // fields are set.
    std::optional<PrivateBetaAnalysisManifest> manifest;
    // The encoded frame that the receiver's path is given.
    Bytes frame;
    // The envelope text, which the plain parse reads.
    std::string json;
    std::string base64;
};

const LargestRecord& largestRecord() {
    static const LargestRecord record = [] {
        LargestRecord r;
        // A fixed seed gives the same bytes, and so the same envelope size, on every run.
        std::mt19937 random(7);
        r.ciphertext.resize(recordBytes);
        for (std::size_t i = 0; i + 3 <= recordBytes; i += 3) {
            // The choice takes one draw; only groups that are not slashes draw their three bytes.
            const bool slashes = random() % 3 == 0;
            for (std::size_t k = 0; k < 3; ++k)
                r.ciphertext[i + k] = slashes ? 0xff : static_cast<std::uint8_t>(random());
        }
        Json manifest = testing::testDataJson("fuzz/AnalysisManifest/copy.json");
        // The byte count and digest are overwritten so the manifest describes this ciphertext
        // rather than the one in the test data.
        manifest["recordingRecord"]["ciphertextByteCount"] = recordBytes;
        manifest["recordingRecord"]["ciphertextSha256"] = operationrecord::sha256Hex(r.ciphertext);
        r.manifest.emplace(manifest, now);
        r.base64 = base64Encode(r.ciphertext);
        // The request ID and manifest digest come from the built manifest, so the payload names
        // the same operation.
        const Json payload = {{"version", "kavri.private-beta-operation.v1"},
                              {"frameType", "recording_record"},
                              {"requestId", r.manifest->request().requestID()},
                              {"manifestSha256", r.manifest->manifestSHA256()},
                              {"ciphertext", r.base64},
                              {"ciphertextSha256", operationrecord::sha256Hex(r.ciphertext)}};
        const Json envelope = {{"version", "kavri.private-beta-operation-wire.v1"},
                               {"messageType", "mobile_recording_record"},
                               {"payload", payload}};
        r.json = JsonWriter::platformStyle(envelope);
        // The frame carries the envelope's characters read as bytes, with no copy before encoding.
        r.frame = PrivateBetaOperationFrameCodec::encode(
            std::span(reinterpret_cast<const std::uint8_t*>(r.json.data()), r.json.size()));
        return r;
    }();
    return record;
}

void BM_ReceiveLargestRecordingRecord(benchmark::State& state) {
    const LargestRecord& record = largestRecord();
    for (auto _ : state) {
        const bool body = PrivateBetaOperationWireCodec::carriesBody(record.frame);
        auto message = PrivateBetaOperationWireCodec::decode(record.frame, now, &*record.manifest,
                                                             std::nullopt);
        benchmark::DoNotOptimize(body);
        benchmark::DoNotOptimize(message);
    }
    // The envelope's own size, reported next to throughput counted over the frame's bytes.
    state.counters["envelopeBytes"] = static_cast<double>(record.json.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.frame.size()));
}
BENCHMARK(BM_ReceiveLargestRecordingRecord)->Unit(benchmark::kMillisecond);

void BM_PlainParseAndBase64OfLargestRecordingRecord(benchmark::State& state) {
    const LargestRecord& record = largestRecord();
    for (auto _ : state) {
        auto json = nlohmann::json::parse(record.json);
        // get_ref reads the parsed string in place, so only the base64 decode adds a copy of the
        // ciphertext.
        auto bytes = base64Decode(json["payload"]["ciphertext"].get_ref<const std::string&>());
        benchmark::DoNotOptimize(json);
        benchmark::DoNotOptimize(bytes);
    }
    // Counted over the same frame bytes as the receiver's path, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.frame.size()));
}
BENCHMARK(BM_PlainParseAndBase64OfLargestRecordingRecord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri::operationwirebench
