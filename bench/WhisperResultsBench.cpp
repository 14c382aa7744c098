// Reading one whisper-cli result of 8 MiB (repair, parse, text check, words from split tokens
// and timed lines) against a bare JSON parse of the same bytes. The result holds many segments
// of tokens with DTW times, a few split accented letters and raw control bytes inside texts.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "inference/engines/WhisperCppResults.hpp"
#include "platform/json/JsonReader.hpp"

namespace {

using kavri::WhisperCppResults;

// plain: the split letter and the control byte written as plain letters of the same size, so
// that a bare JSON parse accepts the bytes.
std::string eightMebibyteResult(bool plain) {
    std::string text = R"({"systeminfo":"AVX = 1","model":{"type":"tiny"},)"
                       R"("result":{"language":"en"},"transcription":[)";
    std::int64_t time = 0;
    for (std::size_t segment = 0;; ++segment) {
        std::string one = std::string(segment ? "," : "") +
                          R"({"timestamps":{"from":"00:00:00,000","to":"00:00:30,000"},)"
                          R"("text":" We met\u0009at the caf)"
                          "\xC3\xA9"
                          R"(, then left.","tokens":[)";
        const char* words[] = {" We",  " met", "\t", " at",   " the",  " caf",
                               "\xC3", "\xA9", ",",  " then", " left", "."};
        for (std::size_t index = 0; index < std::size(words); ++index) {
            if (index) one += ',';
            std::string word = words[index];
            if (plain && (word == "\t" || word == "\xC3" || word == "\xA9")) word = "e";
            one += R"({"text":")" + word +
                   R"(","timestamps":{"from":"00:00:00,000"},)"
                   R"("id":1234,"p":0.912345,"t_dtw":)" +
                   std::to_string(time++ % 3000) + "}";
        }
        one += "]}";
        if (text.size() + one.size() + 2 > WhisperCppResults::largestResult) break;
        text += one;
    }
    text += "]}";
    return text;
}

const std::string& resultBytes(bool plain) {
    static const std::string raw = eightMebibyteResult(false);
    static const std::string parseable = eightMebibyteResult(true);
    return plain ? parseable : raw;
}

void BM_WhisperResultReadAndAlign(benchmark::State& state) {
    const auto& bytes = resultBytes(false);
    for (auto _ : state) {
        const auto result = WhisperCppResults::readResultBytes(bytes);
        benchmark::DoNotOptimize(WhisperCppResults::parseResultObject(result, "en"));
        const auto words = WhisperCppResults::alignedWordsOf(result);
        benchmark::DoNotOptimize(WhisperCppResults::alignedLines(words, {0, 30'000}));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WhisperResultReadAndAlign)->Unit(benchmark::kMillisecond);

// The baseline: the JSON reader alone over the plain twin of the result, of the same size.
void BM_WhisperResultBareJsonParse(benchmark::State& state) {
    const auto& bytes = resultBytes(true);
    if (!kavri::JsonReader::plain(bytes, 32)) state.SkipWithError("the plain result is not JSON");
    for (auto _ : state) {
        benchmark::DoNotOptimize(kavri::JsonReader::plain(bytes, 32));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WhisperResultBareJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
