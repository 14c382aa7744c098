/*
 * Checks the pure selection functions through tables. AcceleratorSelection::choose takes modules,
 * devices, the system, the architecture and failed module ids, and returns one choice per engine.
 * withCudaOrdinals renumbers CUDA GPUs, and isOlder compares dotted versions. ModuleSpec and
 * DeviceSpec fill only the fields a case needs, and moduleOf and deviceOf expand them with fixed
 * values for the rest.
 */
#include "inference/runtime/AcceleratorSelection.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kavri::AcceleratorSelectionTest {
namespace {

using Backend = ComputeBackend;
using Kind = ComputeDeviceKind;

// Brace cases set fields by position: id, backend, minimum driver, minimum API, then engine and
// system, which default to whisper.cpp on linux.
struct ModuleSpec {
    const char* id;
    Backend backend;
    std::optional<std::string> minimumDriver{};
    std::optional<std::string> minimumAPI{};
    const char* engine = "whisper.cpp";
    const char* operatingSystem = "linux";
};

// Every module is x86_64 with revision "r1" and no files, so only the spec's fields can differ
// between cases.
AcceleratorModule moduleOf(const ModuleSpec& spec) {
    return AcceleratorModule(spec.id, spec.engine, "r1", spec.backend, spec.operatingSystem,
                             "x86_64", spec.minimumDriver, spec.minimumAPI, {}, "MIT",
                             std::nullopt);
}

// Positional order is backend, physical ID, free bytes, API index, 16-bit storage, driver, kind,
// API version. For example, {Backend::cuda, "x", 1, {}, {}, "535.104.05"} sets free bytes 1 and
// the driver.
struct DeviceSpec {
    Backend backend;
    const char* physicalID;
    std::optional<std::uint64_t> freeBytes{};
    std::optional<std::int64_t> apiIndex{};
    std::optional<bool> storage16Bit{};
    std::optional<std::string> driverVersion{};
    Kind kind = Kind::gpu;
    std::optional<std::string> apiVersion{};
};

ComputeDevice deviceOf(const DeviceSpec& spec) {
    return ComputeDevice(spec.backend, spec.kind, "device", spec.physicalID, std::nullopt,
                         spec.apiVersion, spec.driverVersion, spec.freeBytes, std::nullopt,
                         spec.apiIndex, spec.storage16Bit);
}

// What a case expects of the whisper.cpp engine: no entry, or its module, device and ordinal.
struct Expected {
    std::optional<std::string> module{};
    std::optional<std::string> device{};
    std::optional<std::int64_t> apiIndex{};
};

// Each case expects either no whisper.cpp entry or its module, its device's physical ID and that
// device's API index.
TEST(AcceleratorSelectionTest, ChoosesTheBestModuleAndDevicePerEngine) {
    // This CUDA module requires driver 535.104, so CUDA devices without a driver version or with
    // an older one are passed over.
    const ModuleSpec cuda{"cuda", Backend::cuda, "535.104"};
    const ModuleSpec vulkan{"vulkan", Backend::vulkan};
    const ModuleSpec cpu{"cpu", Backend::cpu};
    // Free bytes 10, index 0 and 16-bit storage true, which the cases show a Vulkan device needs
    // to be used.
    const DeviceSpec goodVulkan{Backend::vulkan, "pci:5", 10, 0, true};
    // The rows show these rules. CUDA is preferred over Metal and Vulkan, and the CPU module comes
    // last. Failed modules fall back to the next module of the same backend, then further. Vulkan
    // needs an index and 16-bit storage. A minimum API needs a device API version. Among devices,
    // more free memory wins; ties and unknown memory keep the first. CUDA GPUs are numbered by PCI
    // id, while a non-PCI or duplicate id makes them all unusable. A processor entry is no GPU,
    // and OpenVINO accepts GPU and NPU but not CPU.
    const struct {
        const char* name;
        std::vector<ModuleSpec> modules;
        std::vector<DeviceSpec> devices;
        std::set<std::string, std::less<>> failed;
        Expected expected;
    } cases[] = {
        {"no modules", {}, {goodVulkan}, {}, {}},
        {"another system only",
         {{"mac", Backend::cpu, {}, {}, "whisper.cpp", "macos"}},
         {},
         {},
         {}},
        {"no driver version falls to vulkan",
         {cuda, vulkan, cpu},
         {{Backend::cuda, "pci:1"}, goodVulkan},
         {},
         {"vulkan", "pci:5", 0}},
        {"no driver version and no vulkan device falls to cpu",
         {cuda, vulkan, cpu},
         {{Backend::cuda, "pci:1"}},
         {},
         {"cpu"}},
        {"driver 535.104.05 passes 535.104",
         {cuda, cpu},
         {{Backend::cuda, "x", 1, {}, {}, "535.104.05"}},
         {},
         {"cuda", "x", 0}},
        {"driver 535.98 fails 535.104",
         {cuda, cpu},
         {{Backend::cuda, "x", 1, {}, {}, "535.98"}},
         {},
         {"cpu"}},
        {"two CUDA GPUs numbered by pci id, more memory wins",
         {{"cuda", Backend::cuda}},
         {{Backend::cuda, "pci:2", 5}, {Backend::cuda, "pci:1", 9}},
         {},
         {"cuda", "pci:1", 0}},
        {"two CUDA GPUs, the one with more memory second in pci order",
         {{"cuda", Backend::cuda}},
         {{Backend::cuda, "pci:2", 9}, {Backend::cuda, "pci:1", 5}},
         {},
         {"cuda", "pci:2", 1}},
        {"CUDA GPU without pci id makes both unusable",
         {{"cuda", Backend::cuda}, cpu},
         {{Backend::cuda, "pci:2", 9}, {Backend::cuda, "uuid-1", 5}},
         {},
         {"cpu"}},
        {"two CUDA GPUs with one id are unusable",
         {{"cuda", Backend::cuda}},
         {{Backend::cuda, "pci:1", 9}, {Backend::cuda, "pci:1", 5}},
         {},
         {}},
        {"a CUDA processor entry is no GPU",
         {{"cuda", Backend::cuda}},
         {{Backend::cuda, "pci:1", 9, {}, {}, {}, Kind::cpu}},
         {},
         {}},
        {"failed module falls back within its backend",
         {{"vk-a", Backend::vulkan}, {"vk-b", Backend::vulkan}, cpu},
         {goodVulkan},
         {"vk-a"},
         {"vk-b", "pci:5", 0}},
        {"failed modules fall back to the cpu",
         {cuda, vulkan, cpu},
         {{Backend::cuda, "pci:1", 1, {}, {}, "600"}, goodVulkan},
         {"cuda", "vulkan"},
         {"cpu"}},
        {"failed cpu module leaves nothing", {cpu}, {}, {"cpu"}, {}},
        {"vulkan needs 16-bit storage",
         {vulkan, cpu},
         {{Backend::vulkan, "v", 10, 0, std::nullopt}},
         {},
         {"cpu"}},
        {"vulkan refuses storage16Bit false",
         {vulkan, cpu},
         {{Backend::vulkan, "v", 10, 0, false}},
         {},
         {"cpu"}},
        {"vulkan needs an index",
         {vulkan, cpu},
         {{Backend::vulkan, "v", 10, std::nullopt, true}},
         {},
         {"cpu"}},
        {"minimum API needs a version",
         {{"vulkan", Backend::vulkan, {}, "1.3"}, cpu},
         {goodVulkan},
         {},
         {"cpu"}},
        {"minimum API met",
         {{"vulkan", Backend::vulkan, {}, "1.3"}},
         {{Backend::vulkan, "v", 1, 0, true, {}, Kind::integratedGpu, "1.3.250"}},
         {},
         {"vulkan", "v", 0}},
        {"equal free memory keeps the first metal device",
         {{"metal", Backend::metal}},
         {{Backend::metal, "m1", 4}, {Backend::metal, "m2", 4}},
         {},
         {"metal", "m1"}},
        {"unknown free memory never replaces",
         {{"metal", Backend::metal}},
         {{Backend::metal, "m1"}, {Backend::metal, "m2"}},
         {},
         {"metal", "m1"}},
        {"known free memory replaces an unknown one",
         {{"metal", Backend::metal}},
         {{Backend::metal, "m1"}, {Backend::metal, "m2", 1}},
         {},
         {"metal", "m2"}},
        {"two cpu modules: the first",
         {{"cpu-1", Backend::cpu}, {"cpu-2", Backend::cpu}},
         {},
         {},
         {"cpu-1"}},
        {"openvino npu eligible",
         {{"ov", Backend::openvino}, cpu},
         {{Backend::openvino, "o", {}, {}, {}, {}, Kind::npu}},
         {},
         {"ov", "o"}},
        {"openvino gpu eligible",
         {{"ov", Backend::openvino}, cpu},
         {{Backend::openvino, "o", 3}},
         {},
         {"ov", "o"}},
        {"openvino cpu never",
         {{"ov", Backend::openvino}, cpu},
         {{Backend::openvino, "o", {}, {}, {}, {}, Kind::cpu}},
         {},
         {"cpu"}},
        {"cuda preferred over metal and vulkan",
         {vulkan, {"metal", Backend::metal}, {"cuda", Backend::cuda}},
         {goodVulkan, {Backend::metal, "m"}, {Backend::cuda, "n"}},
         {},
         {"cuda", "n", 0}},
    };
    // Every case calls choose for linux x86_64, so the "macos" module of one row never matches.
    for (const auto& each : cases) {
        std::vector<AcceleratorModule> modules;
        for (const auto& spec : each.modules) modules.push_back(moduleOf(spec));
        std::vector<ComputeDevice> devices;
        for (const auto& spec : each.devices) devices.push_back(deviceOf(spec));
        const auto choices =
            AcceleratorSelection::choose(modules, devices, "linux", "x86_64", each.failed);
        const auto found = choices.find("whisper.cpp");
        // An expected case without a module means the engine must have no entry at all, not a
        // choice without a device.
        if (!each.expected.module) {
            EXPECT_EQ(found, choices.end()) << each.name;
            continue;
        }
        ASSERT_NE(found, choices.end()) << each.name;
        const auto& choice = found->second;
        EXPECT_EQ(choice.engine(), "whisper.cpp") << each.name;
        EXPECT_EQ(choice.module(), *each.expected.module) << each.name;
        // Devices are compared through their physical IDs, and the ordinal is checked separately
        // below.
        EXPECT_EQ(choice.device() ? std::optional(choice.device()->physicalID()) : std::nullopt,
                  each.expected.device)
            << each.name;
        if (choice.device()) {
            EXPECT_EQ(choice.device()->apiIndex(), each.expected.apiIndex) << each.name;
            // The choice's backend must always equal its device's backend.
            EXPECT_EQ(choice.backend(), choice.device()->backend()) << each.name;
        }
    }
}

TEST(AcceleratorSelectionTest, DecidesEveryEngineOnItsOwn) {
    const std::vector<AcceleratorModule> modules = {
        moduleOf({"sherpa-cuda", Backend::cuda, {}, {}, "sherpa-onnx"}),
        moduleOf({"whisper-cpu", Backend::cpu}),
        moduleOf({"sherpa-cpu", Backend::cpu, {}, {}, "sherpa-onnx"}),
        moduleOf({"mac-cpu", Backend::cpu, {}, {}, "mlx", "macos"}),
    };
    const std::vector devices = {deviceOf({Backend::cuda, "pci:1", 3})};
    const auto choices = AcceleratorSelection::choose(modules, devices, "linux", "x86_64", {});
    ASSERT_EQ(choices.size(), 2U);
    EXPECT_EQ(choices.at("sherpa-onnx").module(), "sherpa-cuda");
    EXPECT_EQ(choices.at("whisper.cpp"),
              AcceleratorChoice("whisper.cpp", "whisper-cpu", Backend::cpu, std::nullopt));
    EXPECT_TRUE(AcceleratorSelection::choose(modules, devices, "linux", "arm64", {}).empty());
}

// Only CUDA GPUs are renumbered, by PCI id order: "pci:1" becomes 0 in place of its index 5, and
// "pci:2" becomes 1. The Vulkan device and the CUDA processor entry keep their fields, and the
// list order is kept.
TEST(AcceleratorSelectionTest, NumbersCudaGpusAndLeavesOthers) {
    const std::vector devices = {
        deviceOf({Backend::vulkan, "pci:9", {}, 7}),
        deviceOf({Backend::cuda, "pci:2"}),
        deviceOf({Backend::cuda, "cpu", {}, 4, {}, {}, Kind::cpu}),
        deviceOf({Backend::cuda, "pci:1", {}, 5}),
    };
    const auto numbered = AcceleratorSelection::withCudaOrdinals(devices);
    ASSERT_EQ(numbered.size(), 4U);
    EXPECT_EQ(numbered[0], devices[0]);
    EXPECT_EQ(numbered[1].apiIndex(), 1);
    EXPECT_EQ(numbered[2], devices[2]);
    EXPECT_EQ(numbered[3].apiIndex(), 0);
    EXPECT_EQ(numbered[3].physicalID(), "pci:1");

    // A lone CUDA GPU gets ordinal 0 even with a non-PCI id and an earlier index of 3.
    const auto lone =
        AcceleratorSelection::withCudaOrdinals({deviceOf({Backend::cuda, "uuid", {}, 3})});
    EXPECT_EQ(lone[0].apiIndex(), 0);
    EXPECT_TRUE(AcceleratorSelection::withCudaOrdinals({}).empty());
}

// Components are compared as numbers, and missing trailing components count as zero, so "12" and
// "12.0.0" are each not older than the other. Unparsable values such as "abc", "2x" or an
// overflowing number are older than "1" but not than "0". "-1" is older than "0", "+2" equals "2",
// and "1..2" is not older than "1.2". The empty version is older than "0.1" but not than "".
TEST(AcceleratorSelectionTest, ComparesDottedVersions) {
    const struct {
        const char* a;
        const char* b;
        bool older;
    } cases[] = {
        {"535.104.05", "535.104", false},
        {"535.98", "535.104", true},
        {"12", "12.0.0", false},
        {"12.0.0", "12", false},
        {"1..2", "1.2", false},
        {"1.2", "1.3", true},
        {"abc", "0", false},
        {"abc", "1", true},
        {"-1", "0", true},
        {"+2", "2", false},
        {"+-2", "0", false},
        {"2x", "1", true},
        {"99999999999999999999", "1", true},
        {"1.99999999999999999999", "1.1", true},
        {"", "", false},
        {"3", "", false},
        {"", "0.1", true},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(AcceleratorSelection::isOlder(each.a, each.b), each.older)
            << each.a << " against " << each.b;
    }
}

}  // namespace
}  // namespace kavri::AcceleratorSelectionTest
