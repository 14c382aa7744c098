/*
 * Checks the accelerator selection record end to end: the exact one-line bytes it writes, reading
 * them back, and reading by the routing reader that shares its file name and schema. Other tests
 * cover what decoding tolerates (missing baselines, unknown keys, nulls, another schema) and what
 * makes it refuse the whole record. They also cover the stable sorting of verdicts, the
 * environment that pins an engine to its device, and the route baselines derived from the chosen
 * backends. Every case builds its values from the small helpers at the top of the file, so
 * expected bytes and objects stay in step.
 */
#include "inference/runtime/AcceleratorSelectionRecord.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/models/ModelCatalog.hpp"
#include "inference/runtime/RouteBaselines.hpp"
#include "platform/json/JsonDecodingError.hpp"

namespace kavri::AcceleratorSelectionRecordTest {
namespace {

using Outcome = AcceleratorVerdict::Outcome;

// Only backend and apiIndex vary between cases; the fixed physical id "pci:1" and storage16Bit
// show up in the encoded device, while the empty optionals are left out of it.
ComputeDevice gpu(ComputeBackend backend, std::optional<std::int64_t> apiIndex) {
    return ComputeDevice(backend, ComputeDeviceKind::gpu, "GPU", "pci:1", std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, apiIndex, true);
}

// A verdict with revision "v1", a build of 64 'c' digits and no device, driver or app version, so
// none of those keys appear in its JSON.
AcceleratorVerdict verdict(std::string module, Outcome outcome, double at = 12.5) {
    return AcceleratorVerdict(std::move(module), "v1", std::string(64, 'c'), std::nullopt,
                              std::nullopt, std::nullopt, outcome, AcceleratorTime{at});
}

// One CPU choice without a device and one Vulkan choice on ordinal 0, keyed by engine as the
// record's map requires.
AcceleratorSelectionRecord::Choices twoChoices() {
    return {
        {"sherpa-onnx",
         AcceleratorChoice("sherpa-onnx", "sherpa-cpu", ComputeBackend::cpu, std::nullopt)},
        {"whisper.cpp", AcceleratorChoice("whisper.cpp", "whisper-vulkan", ComputeBackend::vulkan,
                                          gpu(ComputeBackend::vulkan, 0))}};
}

// The verdicts are given out of module order on purpose: the constructor sorts them, so
// "sherpa-cuda" comes first in the record and in its bytes.
AcceleratorSelectionRecord sampleRecord() {
    return AcceleratorSelectionRecord(
        twoChoices(),
        {AcceleratorVerdict("whisper-vulkan", "v1.7", std::string(64, 'a'), "pci:1", "535.1", "2.0",
                            Outcome::wordsMatched, AcceleratorTime{819'000'000.25}),
         verdict("sherpa-cuda", Outcome::crashed, 3)});
}

// Keys come out sorted at every level ("at" before "module"), the slash in a route key is escaped,
// and a whole-number time such as 3 is written without a fraction. The route baselines are never
// set by the test: Vulkan whisper.cpp yields the two 6.x routes and CPU sherpa-onnx the 5.1 one.
TEST(AcceleratorSelectionRecordTest, WritesOneSortedLineAndReadsItBack) {
    const auto record = sampleRecord();
    EXPECT_EQ(record.encoded(),
              "{\"choices\":{\"sherpa-onnx\":{\"backend\":\"cpu\",\"engine\":\"sherpa-onnx\","
              "\"module\":\"sherpa-cpu\"},\"whisper.cpp\":{\"backend\":\"vulkan\",\"device\":{"
              "\"apiIndex\":0,\"backend\":\"vulkan\",\"kind\":\"gpu\",\"name\":\"GPU\","
              "\"physicalID\":\"pci:1\",\"storage16Bit\":true},\"engine\":\"whisper.cpp\","
              "\"module\":\"whisper-vulkan\"}},\"routeBaselines\":{"
              "\"local:nvidia\\/parakeet-tdt-0.6b-v2\":5.1,\"local:qernod91\\/vede-v0.2\":6.1,"
              "\"local:qernod91\\/whisper-small-danish\":6.6},"
              "\"schema\":\"kavri.accelerator-selection.v3\",\"verdicts\":[{\"at\":3,"
              "\"module\":\"sherpa-cuda\",\"moduleBuild\":\"" +
                  std::string(64, 'c') +
                  "\",\"moduleRevision\":\"v1\",\"outcome\":\"crashed\"},{\"appVersion\":\"2.0\","
                  "\"at\":819000000.25,\"device\":\"pci:1\",\"driverVersion\":\"535.1\","
                  "\"module\":\"whisper-vulkan\",\"moduleBuild\":\"" +
                  std::string(64, 'a') +
                  "\",\"moduleRevision\":\"v1.7\",\"outcome\":\"words-matched\"}]}");
    // Round trip: decoding the bytes gives back a record equal field by field, baselines and
    // schema included.
    const auto decoded = AcceleratorSelectionRecord::decode(record.encoded());
    EXPECT_EQ(decoded, record);
    EXPECT_EQ(decoded.recordSchema(), AcceleratorSelectionRecord::schema);
    EXPECT_FALSE(decoded.choices().at("sherpa-onnx").device());
    // The quarter second survives writing and reading, so times are not rounded to whole seconds.
    EXPECT_EQ(decoded.verdicts()[1].at().secondsSince2001, 819'000'000.25);
}

TEST(AcceleratorSelectionRecordTest, SharesTheRoutingReadersDefinitionAndIsReadByIt) {
    EXPECT_EQ(AcceleratorSelectionRecord::fileName, "accelerators.json");
    const auto bytes = sampleRecord().encoded();
    // The routing reader parses the same bytes into engine → backend raw value, which is how it
    // learns which engines keep the GPU.
    const auto backends = KeptGpuEngines::backendsIn(bytes);
    ASSERT_TRUE(backends);
    EXPECT_EQ(*backends,
              (KeptGpuEngines::Backends{{"sherpa-onnx", "cpu"}, {"whisper.cpp", "vulkan"}}));
    EXPECT_EQ(KeptGpuEngines::baselinesIn(bytes), sampleRecord().routeBaselines());
}

TEST(AcceleratorSelectionRecordTest, ReadsWhatTheFormatAllows) {
    // A default system_clock time point is the Unix epoch, so 978,307,200 + 90 Unix seconds is 90
    // seconds in the record's time.
    const auto time = AcceleratorTime::of(std::chrono::system_clock::time_point{} +
                                          std::chrono::seconds(978'307'200 + 90));
    EXPECT_EQ(time.secondsSince2001, 90);

    // Each edit below is one the format allows; together they must still decode.
    auto json = nlohmann::json::parse(sampleRecord().encoded());
    json.erase("routeBaselines");
    json["extra"] = {1, 2};
    json["choices"]["whisper.cpp"]["note"] = "x";
    json["choices"]["sherpa-onnx"]["device"] = nullptr;
    json["verdicts"][0]["appVersion"] = nullptr;
    json["verdicts"][0]["at"] = 7;
    json["schema"] = "kavri.accelerator-selection.v2";
    const auto decoded = AcceleratorSelectionRecord::decode(json.dump());
    // Missing baselines read as empty; decoding does not rebuild them from the choices.
    EXPECT_TRUE(decoded.routeBaselines().empty());
    EXPECT_EQ(decoded.choices(), twoChoices());
    EXPECT_EQ(decoded.recordSchema(), "kavri.accelerator-selection.v2");
    // After sorting, index 0 is still the sherpa-cuda verdict; its null appVersion reads as absent
    // and its edited time as 7.
    EXPECT_EQ(decoded.verdicts()[0], verdict("sherpa-cuda", Outcome::crashed, 7));
}

// A single bad field anywhere makes decoding throw rather than drop that field or entry.
TEST(AcceleratorSelectionRecordTest, RefusesAWholeRecordForOneBadValue) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    } cases[] = {
        {"unknown outcome", [](auto& json) { json["verdicts"][0]["outcome"] = "words-similar"; }},
        {"unknown backend", [](auto& json) { json["choices"]["sherpa-onnx"]["backend"] = "npu"; }},
        {"missing schema", [](auto& json) { json.erase("schema"); }},
        {"missing choices", [](auto& json) { json.erase("choices"); }},
        {"verdicts not a list", [](auto& json) { json["verdicts"] = nlohmann::json::object(); }},
        {"missing engine", [](auto& json) { json["choices"]["sherpa-onnx"].erase("engine"); }},
        {"missing at", [](auto& json) { json["verdicts"][0].erase("at"); }},
        {"at as text", [](auto& json) { json["verdicts"][0]["at"] = "3"; }},
        {"missing build", [](auto& json) { json["verdicts"][1].erase("moduleBuild"); }},
        {"device as text", [](auto& json) { json["verdicts"][1]["device"] = 1; }},
        {"baseline as text", [](auto& json) { json["routeBaselines"]["x"] = "6"; }},
        {"choice device unreadable",
         [](auto& json) { json["choices"]["whisper.cpp"]["device"]["kind"] = "tpu"; }},
    };
    for (const auto& each : cases) {
        // Each case starts from fresh sample bytes, so only its own change can cause the throw.
        auto json = nlohmann::json::parse(sampleRecord().encoded());
        each.change(json);
        EXPECT_THROW(AcceleratorSelectionRecord::decode(json.dump()), JsonDecodingError)
            << each.name;
    }
    // Empty, an array, truncated JSON and a bare string are all refused as JsonDecodingError.
    for (const char* bytes : {"", "[]", "{", "\"x\""}) {
        EXPECT_THROW(AcceleratorSelectionRecord::decode(bytes), JsonDecodingError) << bytes;
    }
}

TEST(AcceleratorSelectionRecordTest, SortsVerdictsStablyAndSeparatesFailures) {
    // Module order b, a, b, c with times 1 to 4; a stable sort by module gives a(2), b(1), b(3),
    // c(4).
    const AcceleratorSelectionRecord record(
        {}, {verdict("b", Outcome::crashed, 1), verdict("a", Outcome::wordsMatched, 2),
             verdict("b", Outcome::wordsDiffered, 3), verdict("c", Outcome::wordsMatched, 4)});
    std::vector<double> times;
    for (const auto& each : record.verdicts()) times.push_back(each.at().secondsSince2001);
    EXPECT_EQ(times, (std::vector<double>{2, 1, 3, 4}));
    // Both failures of "b" are listed, so a module can repeat in failed().
    EXPECT_EQ(record.failed(), (std::vector<std::string>{"b", "b"}));
    EXPECT_EQ(record.failures().size(), 2U);
    EXPECT_EQ(record.failures()[1].outcome(), Outcome::wordsDiffered);
    EXPECT_EQ(record.checked(), (std::vector<std::string>{"a", "c"}));
    // No choices means no route baselines.
    EXPECT_TRUE(record.routeBaselines().empty());
    EXPECT_FALSE(AcceleratorVerdict::keepsTheGpu(Outcome::crashed));
    EXPECT_TRUE(AcceleratorVerdict::keepsTheGpu(Outcome::wordsMatched));
}

// CUDA pins both the bus-order and the visible-device variables; Vulkan pins only its own
// visible-devices variable. A missing device or apiIndex, and any other backend even with an
// index, give an empty environment.
TEST(AcceleratorSelectionRecordTest, ProgramEnvironmentPinsCudaAndVulkanOrdinals) {
    using Environment = AcceleratorChoice::Environment;
    const struct {
        ComputeBackend backend;
        std::optional<ComputeDevice> device;
        Environment expected;
    } cases[] = {
        {ComputeBackend::cuda,
         gpu(ComputeBackend::cuda, 1),
         {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", "1"}}},
        {ComputeBackend::vulkan,
         gpu(ComputeBackend::vulkan, 0),
         {{"GGML_VK_VISIBLE_DEVICES", "0"}}},
        {ComputeBackend::cuda, gpu(ComputeBackend::cuda, std::nullopt), {}},
        {ComputeBackend::cuda, std::nullopt, {}},
        {ComputeBackend::metal, gpu(ComputeBackend::metal, 0), {}},
        {ComputeBackend::openvino, gpu(ComputeBackend::openvino, 2), {}},
        {ComputeBackend::cpu, std::nullopt, {}},
    };
    for (const auto& each : cases) {
        const AcceleratorChoice choice("e", "m", each.backend, each.device);
        EXPECT_EQ(choice.programEnvironment(), each.expected)
            << ComputeBackends::rawValue(each.backend);
    }
}

// RouteBaselines::speeds maps engine choices to route factors; a backend or engine it has no
// factor for adds no route, so Metal whisper.cpp with Vulkan sherpa-onnx, or an unknown engine,
// yields an empty map.
TEST(AcceleratorSelectionRecordTest, RouteBaselinesFollowTheChosenBackends) {
    const auto choice = [](const char* engine, ComputeBackend backend) {
        return AcceleratorChoice(engine, "m", backend, std::nullopt);
    };
    using Baselines = KeptGpuEngines::Baselines;
    const std::string danish(ModelCatalog::smallDanishBackendID);
    const std::string vede(ModelCatalog::vedeBackendID);
    const std::string parakeet(ModelCatalog::parakeetV2BackendID);
    const struct {
        RouteBaselines::Choices choices;
        Baselines expected;
    } cases[] = {
        {{}, {}},
        {{{"whisper.cpp", choice("whisper.cpp", ComputeBackend::vulkan)}},
         {{danish, 6.6}, {vede, 6.1}}},
        {{{"whisper.cpp", choice("whisper.cpp", ComputeBackend::cpu)},
          {"sherpa-onnx", choice("sherpa-onnx", ComputeBackend::cuda)}},
         {{danish, 3.0}, {vede, 1.1}, {parakeet, 6.1}}},
        {{{"whisper.cpp", choice("whisper.cpp", ComputeBackend::metal)},
          {"sherpa-onnx", choice("sherpa-onnx", ComputeBackend::vulkan)}},
         {}},
        {{{"mlx", choice("mlx", ComputeBackend::cpu)}}, {}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(RouteBaselines::speeds(each.choices), each.expected) << each.choices.size();
    }
}

}  // namespace
}  // namespace kavri::AcceleratorSelectionRecordTest
