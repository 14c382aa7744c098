// The interface codec's speed on large values, beside nlohmann's MessagePack reader and writer
// of the same values and beside memcpy of the byte list: a 1 MB byte list, a 10,000-entry map
// and a 100,000-element list; and the decoding of a typed list of 1,000 doubles beside a plain
// build of the same value from the doubles' bytes (apart and in turns).

#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "BesideBaseline.hpp"
#include "channels/desktop/FlutterStandardCodec.hpp"

namespace kavri::flutterstandardcodecbench {
namespace {

Json byteList() {
    std::vector<std::uint8_t> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    return Json::binary(std::move(bytes));
}

Json map() {
    Json value = Json::object();
    for (int i = 0; i < 10'000; ++i) value["recording-" + std::to_string(i)] = i;
    return value;
}

Json list() {
    Json value = Json::array();
    for (int i = 0; i < 100'000; ++i) value.push_back(i % 3 == 0 ? Json(i * 7919) : Json(i * 0.5));
    return value;
}

const Json& sample(int which) {
    static const Json samples[] = {byteList(), map(), list()};
    return samples[which];
}

const char* sampleName(int which) {
    static const char* const names[] = {"bytes 1 MB", "map 10,000", "list 100,000"};
    return names[which];
}

void flutterEncode(benchmark::State& state) {
    const Json& value = sample(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(FlutterStandardCodec::encodeSuccess(value));
    state.SetLabel(sampleName(static_cast<int>(state.range(0))));
}

void flutterDecode(benchmark::State& state) {
    const auto bytes =
        FlutterStandardCodec::encodeSuccess(sample(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(FlutterStandardCodec::decodeEnvelope(bytes));
    state.SetLabel(sampleName(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void messagePackEncode(benchmark::State& state) {
    const Json& value = sample(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Json::to_msgpack(value));
    state.SetLabel(sampleName(static_cast<int>(state.range(0))));
}

void messagePackDecode(benchmark::State& state) {
    const auto bytes = Json::to_msgpack(sample(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(Json::from_msgpack(bytes));
    state.SetLabel(sampleName(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The same map read into nlohmann's key-sorted object, whose insert does not search linearly.
void messagePackDecodeSortedMap(benchmark::State& state) {
    const auto bytes = Json::to_msgpack(sample(1));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_msgpack(bytes));
}

void memcpyBytes(benchmark::State& state) {
    const auto& source = sample(0).get_binary();
    std::vector<std::uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

constexpr std::size_t listDoubles = 1'000;

// A success envelope of a typed list of 1,000 doubles (tag 11), as the toolkit writes one: the
// flag, the tag, the size in three bytes, padding to the doubles' 8-byte alignment, the doubles.
const FlutterStandardCodec::Bytes& doubleListEnvelope() {
    static const FlutterStandardCodec::Bytes bytes = [] {
        FlutterStandardCodec::Bytes made = {0, 11, 254, listDoubles & 0xFF, listDoubles >> 8};
        made.resize(8);
        for (std::size_t i = 0; i < listDoubles; ++i) {
            const double value = static_cast<double>(i) * 0.25 - 100.0;
            std::uint8_t raw[8];
            std::memcpy(raw, &value, sizeof raw);
            made.insert(made.end(), raw, raw + sizeof raw);
        }
        return made;
    }();
    return bytes;
}

// The same value built plainly from the doubles' bytes: the floor of any decoding of the list.
Json plainDoubleList(std::span<const std::uint8_t> raw) {
    Json::array_t elements;
    elements.reserve(raw.size() / 8);
    for (std::size_t at = 0; at + 8 <= raw.size(); at += 8) {
        double value = 0;
        std::memcpy(&value, raw.data() + at, sizeof value);
        elements.emplace_back(value);
    }
    return Json(std::move(elements));
}

void flutterDecodeDoubleList(benchmark::State& state) {
    const auto& bytes = doubleListEnvelope();
    for (auto _ : state) benchmark::DoNotOptimize(FlutterStandardCodec::decodeEnvelope(bytes));
}

void plainBuildDoubleList(benchmark::State& state) {
    const auto raw = std::span(doubleListEnvelope()).subspan(8);
    for (auto _ : state) benchmark::DoNotOptimize(plainDoubleList(raw));
}

// Both in turns on one thread (see BesideBaseline.hpp), a hundred of each a turn; the goal:
// time_per_baseline at most 1.2.
void flutterDecodeDoubleListBesidePlainBuild(benchmark::State& state) {
    const auto& bytes = doubleListEnvelope();
    const auto raw = std::span(bytes).subspan(8);
    bench::besideBaseline(
        state, 100, [&] { benchmark::DoNotOptimize(FlutterStandardCodec::decodeEnvelope(bytes)); },
        [&] { benchmark::DoNotOptimize(plainDoubleList(raw)); });
}

BENCHMARK(flutterEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(messagePackEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(flutterDecode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(messagePackDecode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(messagePackDecodeSortedMap)->Unit(benchmark::kMicrosecond);
BENCHMARK(memcpyBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(flutterDecodeDoubleList)->Unit(benchmark::kMicrosecond);
BENCHMARK(plainBuildDoubleList)->Unit(benchmark::kMicrosecond);
BENCHMARK(flutterDecodeDoubleListBesidePlainBuild)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace kavri::flutterstandardcodecbench
