// The interface codec's speed on large values, beside nlohmann's MessagePack reader and writer
// of the same values and beside memcpy of the byte list: a 1 MB byte list, a 10,000-entry map
// and a 100,000-element list.

#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

BENCHMARK(flutterEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(messagePackEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(flutterDecode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(messagePackDecode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(messagePackDecodeSortedMap)->Unit(benchmark::kMicrosecond);
BENCHMARK(memcpyBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavri::flutterstandardcodecbench
