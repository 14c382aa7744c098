/*
 * Tests the backend and kind tables, the graphics grade of every backend and kind pairing, and the
 * pinned JSON form and its round trip. It also tests the errors reading reports with their
 * locations, equality, and the accelerator names a listed probe gives. Helper functions build
 * devices that differ only in the fields a test varies.
 */
#include "inference/score/ComputeDevice.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "inference/score/HardwareProbe.hpp"
#include "inference/score/testing/ListedProbe.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {
namespace {

// Only backend and kind vary. physicalID is "id" and every optional field is absent, so
// graphicsGrade and equality see nothing else.
ComputeDevice bareDevice(ComputeBackend backend, ComputeDeviceKind kind,
                         std::string name = "Device") {
    return ComputeDevice(backend, kind, std::move(name), "id", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// The smallest device: no optional field is set, so its JSON holds just the four required keys.
ComputeDevice cpuDevice() {
    return ComputeDevice(ComputeBackend::cpu, ComputeDeviceKind::cpu, "CPU", "cpu", std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt);
}

// Every optional field is set, including edge values: totalBytes at the largest uint64, a negative
// apiIndex, storage16Bit present but false, and a driver version whose "/" the platform-style
// writer escapes.
ComputeDevice fullDevice() {
    return ComputeDevice(ComputeBackend::cuda, ComputeDeviceKind::gpu, "NVIDIA GeForce RTX 4070",
                         "pci:0000:01:00.0", "NVIDIA", "12.4", "550.54/15", 11'811'160'064,
                         std::numeric_limits<std::uint64_t>::max(), -1, false);
}

// The order checks matter because rawValue and plainName index their tables by the enum's integer
// value, so a reordered enum would give wrong names.
TEST(ComputeDeviceTest, EnumerationsKeepTheirOrderNamesAndRawValues) {
    EXPECT_EQ(ComputeBackends::allCases.front(), ComputeBackend::cpu);
    EXPECT_EQ(ComputeBackends::preference,
              (std::array{ComputeBackend::cuda, ComputeBackend::metal, ComputeBackend::vulkan,
                          ComputeBackend::openvino, ComputeBackend::cpu}));
    const std::vector<std::pair<const char*, const char*>> backendNames = {
        {"cpu", "CPU"},
        {"metal", "Metal"},
        {"cuda", "CUDA"},
        {"vulkan", "Vulkan"},
        {"openvino", "OpenVINO"}};
    // Entries follow allCases order, so index i pairs each backend with its expected names, and
    // fromRawValue is checked to invert rawValue.
    for (std::size_t i = 0; i < backendNames.size(); ++i) {
        const auto backend = ComputeBackends::allCases[i];
        EXPECT_EQ(ComputeBackends::rawValue(backend), backendNames[i].first);
        EXPECT_EQ(ComputeBackends::plainName(backend), backendNames[i].second);
        EXPECT_EQ(ComputeBackends::fromRawValue(backendNames[i].first), backend);
    }
    const std::vector<const char*> kindNames = {"cpu", "gpu", "integratedGpu", "npu"};
    for (std::size_t i = 0; i < kindNames.size(); ++i) {
        EXPECT_EQ(ComputeDeviceKinds::rawValue(ComputeDeviceKinds::allCases[i]), kindNames[i]);
        EXPECT_EQ(ComputeDeviceKinds::fromRawValue(kindNames[i]), ComputeDeviceKinds::allCases[i]);
    }
    // Matching is exact: a different case, an unknown name, the empty text and a trailing space
    // are all refused.
    for (const char* unknown : {"CPU", "OpenVINO", "rocm", "", "cuda "}) {
        EXPECT_EQ(ComputeBackends::fromRawValue(unknown), std::nullopt) << unknown;
    }
    for (const char* unknown : {"integratedGPU", "GPU", "tpu", ""}) {
        EXPECT_EQ(ComputeDeviceKinds::fromRawValue(unknown), std::nullopt) << unknown;
    }
}

TEST(ComputeDeviceTest, GraphicsGradeFollowsBackendAndKind) {
    using enum ComputeDeviceKind;
    const std::optional<GraphicsGrade> none;
    // byKind is indexed like ComputeDeviceKinds::allCases, so each row spells out the grade for
    // all four kinds.
    const struct {
        ComputeBackend backend;
        std::array<std::optional<GraphicsGrade>, 4> byKind;  // cpu, gpu, integratedGpu, npu
    } rows[] = {
        {ComputeBackend::cpu, {none, none, none, none}},
        {ComputeBackend::metal,
         {GraphicsGrade::workingSet, GraphicsGrade::workingSet, GraphicsGrade::workingSet,
          GraphicsGrade::workingSet}},
        {ComputeBackend::cuda, {none, GraphicsGrade::separateCard, none, none}},
        {ComputeBackend::vulkan, {none, GraphicsGrade::separateCard, GraphicsGrade::builtIn, none}},
        {ComputeBackend::openvino, {none, none, none, none}},
    };
    for (const auto& row : rows) {
        for (std::size_t k = 0; k < 4; ++k) {
            const auto kind = ComputeDeviceKinds::allCases[k];
            // The message names the failing pair, for example "cuda/integratedGpu".
            EXPECT_EQ(bareDevice(row.backend, kind).graphicsGrade(), row.byKind[k])
                << ComputeBackends::rawValue(row.backend) << "/"
                << ComputeDeviceKinds::rawValue(kind);
        }
    }
}

TEST(ComputeDeviceTest, JsonIsPinnedAndRoundTrips) {
    const auto bare = cpuDevice();
    // The writer's output has its keys in alphabetical order, although toJson inserts them in
    // field order.
    EXPECT_EQ(JsonWriter::platformStyle(bare.toJson()),
              R"({"backend":"cpu","kind":"cpu","name":"CPU","physicalID":"cpu"})");
    EXPECT_EQ(ComputeDevice::fromJson(bare.toJson()), bare);

    const auto full = fullDevice();
    EXPECT_EQ(
        JsonWriter::platformStyle(full.toJson()),
        R"({"apiIndex":-1,"apiVersion":"12.4","backend":"cuda","driverVersion":"550.54\/15",)"
        R"("freeBytes":11811160064,"kind":"gpu","name":"NVIDIA GeForce RTX 4070",)"
        R"("physicalID":"pci:0000:01:00.0","storage16Bit":false,"totalBytes":18446744073709551615,)"
        R"("vendor":"NVIDIA"})");
    // Round-tripping through text shows that the largest uint64 and the negative index survive
    // parsing.
    EXPECT_EQ(ComputeDevice::fromJson(Json::parse(JsonWriter::platformStyle(full.toJson()))), full);
}

TEST(ComputeDeviceTest, ReadingAcceptsNullsWholeNumbersAndUnknownKeys) {
    // Nulls read as absent, and whole-number floats such as 4.0 and 2.0 read as integers. The
    // unknown "extra" key is dropped, so it never reaches toJson.
    const auto read = ComputeDevice::fromJson(Json::parse(
        R"({"backend":"vulkan","kind":"integratedGpu","name":"Iris","physicalID":"pci:0000:00:02.0",)"
        R"("vendor":null,"apiVersion":null,"freeBytes":4.0,"totalBytes":null,"apiIndex":2.0,)"
        R"("storage16Bit":null,"extra":{"nested":[1,2]}})"));
    const ComputeDevice expected(ComputeBackend::vulkan, ComputeDeviceKind::integratedGpu, "Iris",
                                 "pci:0000:00:02.0", std::nullopt, std::nullopt, std::nullopt, 4,
                                 std::nullopt, 2, std::nullopt);
    EXPECT_EQ(read, expected);
    EXPECT_FALSE(read.toJson().contains("extra"));
}

// Each row gives a document, the expected error case and its location text. The location names the
// case, then the expected type when there is one, then the path, with "the top" for the root. A
// missing key is located at its enclosing object. The numeric rows probe the limits: 1.5 has a
// fraction, 18446744073709551616 is one past the largest uint64, 9223372036854775808 is one past
// the largest int64, and -9.3e18 lies below the smallest int64.
TEST(ComputeDeviceTest, ReadingRefusesBadValuesWithTheirLocation) {
    using Case = JsonDecodingError::Case;
    // Leaves out backend so that each row can put its own first.
    const std::string base = R"("kind":"gpu","name":"N","physicalID":"p")";
    const struct {
        std::string json;
        Case kind;
        const char* location;
    } rows[] = {
        {"[]", Case::typeMismatch, "typeMismatch Dictionary at the top"},
        {"{" + base + "}", Case::keyNotFound, "keyNotFound backend at the top"},
        {R"({"backend":"rocm",)" + base + "}", Case::dataCorrupted, "dataCorrupted at backend"},
        {R"({"backend":1,)" + base + "}", Case::typeMismatch, "typeMismatch String at backend"},
        {R"({"backend":"cuda","kind":"GPU","name":"N","physicalID":"p"})", Case::dataCorrupted,
         "dataCorrupted at kind"},
        {R"({"backend":"cuda","kind":"gpu","name":null,"physicalID":"p"})", Case::valueNotFound,
         "valueNotFound String at name"},
        {R"({"backend":"cuda","kind":"gpu","name":"N"})", Case::keyNotFound,
         "keyNotFound physicalID at the top"},
        {R"({"backend":"cuda",)" + base + R"(,"vendor":7})", Case::typeMismatch,
         "typeMismatch String at vendor"},
        {R"({"backend":"cuda",)" + base + R"(,"freeBytes":-1})", Case::dataCorrupted,
         "dataCorrupted at freeBytes"},
        {R"({"backend":"cuda",)" + base + R"(,"freeBytes":1.5})", Case::dataCorrupted,
         "dataCorrupted at freeBytes"},
        {R"({"backend":"cuda",)" + base + R"(,"totalBytes":1e30})", Case::dataCorrupted,
         "dataCorrupted at totalBytes"},
        {R"({"backend":"cuda",)" + base + R"(,"totalBytes":18446744073709551616})",
         Case::dataCorrupted, "dataCorrupted at totalBytes"},
        {R"({"backend":"cuda",)" + base + R"(,"totalBytes":"8"})", Case::typeMismatch,
         "typeMismatch UInt64 at totalBytes"},
        {R"({"backend":"cuda",)" + base + R"(,"apiIndex":9223372036854775808})",
         Case::dataCorrupted, "dataCorrupted at apiIndex"},
        {R"({"backend":"cuda",)" + base + R"(,"apiIndex":-9.3e18})", Case::dataCorrupted,
         "dataCorrupted at apiIndex"},
        {R"({"backend":"cuda",)" + base + R"(,"apiIndex":true})", Case::typeMismatch,
         "typeMismatch Int at apiIndex"},
        {R"({"backend":"cuda",)" + base + R"(,"storage16Bit":1})", Case::typeMismatch,
         "typeMismatch Bool at storage16Bit"},
    };
    for (const auto& row : rows) {
        try {
            ComputeDevice::fromJson(Json::parse(row.json));
            // Reached only when reading succeeded, which every row expects not to happen.
            ADD_FAILURE() << "read: " << row.json;
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), row.kind) << row.json;
            EXPECT_EQ(error.decodingLocation(), row.location) << row.json;
        }
    }
}

// A path given to fromJson prefixes the key with a "." between them, so the location reads
// choices.whisper.device.apiIndex.
TEST(ComputeDeviceTest, NestedReadingNamesTheFullPath) {
    try {
        ComputeDevice::fromJson(
            Json::parse(R"({"backend":"cuda","kind":"gpu","name":"N","physicalID":"p",)"
                        R"("apiIndex":"0"})"),
            "choices.whisper.device");
        ADD_FAILURE() << "read";
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.decodingLocation(), "typeMismatch Int at choices.whisper.device.apiIndex");
        // The error also reports its type name and a code of 0.
        EXPECT_EQ(error.typeName(), "JsonDecodingError");
        EXPECT_EQ(error.code(), 0);
    }
}

// The defaulted equality compares optional fields as optionals, so an absent storage16Bit differs
// from a present false.
TEST(ComputeDeviceTest, EqualityComparesEveryOptionalField) {
    const auto withStorage = [](std::optional<bool> storage) {
        return ComputeDevice(ComputeBackend::vulkan, ComputeDeviceKind::gpu, "G", "p", std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             storage);
    };
    EXPECT_NE(withStorage(std::nullopt), withStorage(false));
    EXPECT_NE(withStorage(true), withStorage(false));
    EXPECT_EQ(withStorage(false), withStorage(false));
}

// The rows expect each backend once, in order of first appearance, with "cpu" appended when no
// device has it. A listed processor keeps its place, as in cuda, cpu, vulkan.
TEST(ComputeDeviceTest, AcceleratorNamesListDistinctBackendsWithCpuAlways) {
    using enum ComputeBackend;
    const auto gpu = [](ComputeBackend backend) {
        return bareDevice(backend, ComputeDeviceKind::gpu);
    };
    const struct {
        std::vector<ComputeDevice> devices;
        std::vector<std::string> names;
    } rows[] = {
        {{}, {"cpu"}},
        {{gpu(metal), cpuDevice()}, {"metal", "cpu"}},
        {{gpu(vulkan)}, {"vulkan", "cpu"}},
        {{gpu(cuda), cpuDevice(), gpu(cuda), gpu(vulkan)}, {"cuda", "cpu", "vulkan"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(testing::ListedProbe(row.devices).acceleratorNames(), row.names);
}

}  // namespace
}  // namespace kavri
