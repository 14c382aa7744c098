/*
 * Tests the manifest's JSON form: the exact text toJson writes for a sample module, the round trip
 * through fromJson and decode, the variations decoding accepts, the JsonDecodingError case each
 * malformed input raises, and which differences make two modules unequal. Each table-driven test
 * starts from the sample's own JSON, applies one change, decodes the dumped text and reports a
 * failing row by its name.
 */
#include "inference/runtime/AcceleratorModule.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/JsonDecodingError.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::thrownCase;
using DecodingCase = JsonDecodingError::Case;

// Sixty-four lower-case hex digits, the shape sha256 takes; the second sample file uses 'b' so the
// two files differ.
const std::string digest(64, 'a');

// The sample sets minimumDriver but not minimumAPI, so both the present and the absent optional
// path are exercised; the second file has zero bytes.
AcceleratorModule whisperModule() {
    return AcceleratorModule(
        "whisper-cuda-linux-x86_64", "whisper.cpp", "v1.7.4", ComputeBackend::cuda, "linux",
        "x86_64", "535.0", std::nullopt,
        {AcceleratorModuleFile("bin/whisper-cli", digest, 12),
         AcceleratorModuleFile("lib/libggml.so", std::string(64, 'b'), 0)},
        "MIT", std::vector{SherpaWorkload::transcription, SherpaWorkload::languageIdentification});
}

// Taking the sample's own output means every table row changes a manifest already known to
// round-trip.
Json validJson() {
    return whisperModule().toJson();
}

TEST(AcceleratorModuleTest, WritesFieldsInOrderAndReadsThemBack) {
    const auto module = whisperModule();
    EXPECT_EQ(module.moduleSchema(), "kavri.accelerator-module.v1");
    const auto json = module.toJson();
    // The expected text fixes key order: schema first, then the fields in declaration order, with
    // minimumAPI left out because it is absent and bytes written as integers.
    EXPECT_EQ(
        json.dump(),
        "{\"schema\":\"kavri.accelerator-module.v1\",\"id\":\"whisper-cuda-linux-x86_64\","
        "\"engine\":\"whisper.cpp\",\"engineRevision\":\"v1.7.4\",\"backend\":\"cuda\","
        "\"operatingSystem\":\"linux\",\"architecture\":\"x86_64\",\"minimumDriver\":\"535.0\","
        "\"files\":[{\"path\":\"bin/whisper-cli\",\"sha256\":\"" +
            digest + "\",\"bytes\":12},{\"path\":\"lib/libggml.so\",\"sha256\":\"" +
            std::string(64, 'b') +
            "\",\"bytes\":0}],\"licence\":\"MIT\","
            "\"workloads\":[\"transcription\",\"language-identification\"]}");
    EXPECT_EQ(AcceleratorModule::fromJson(json), module);
    // decode goes through JSON text rather than a Json value, so parsing is covered as well.
    EXPECT_EQ(AcceleratorModule::decode(json.dump()), module);
}

TEST(AcceleratorModuleTest, DecodingAcceptsWhatTheFormatAllows) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        std::function<bool(const AcceleratorModule&)> holds;
    } cases[] = {
        {"an unknown key is ignored", [](Json& json) { json["notes"] = "x"; },
         [](const auto& module) { return module == whisperModule(); }},
        {"null minimumDriver is absent", [](Json& json) { json["minimumDriver"] = nullptr; },
         [](const auto& module) {
             // Checks both directions: null reads as absent, and absent is then left out when
             // written again.
             return !module.minimumDriver() && !module.toJson().contains("minimumDriver");
         }},
        {"missing workloads are absent", [](Json& json) { json.erase("workloads"); },
         [](const auto& module) { return !module.workloads(); }},
        {"null workloads are absent", [](Json& json) { json["workloads"] = nullptr; },
         [](const auto& module) { return !module.workloads(); }},
        {"no files", [](Json& json) { json["files"] = Json::array(); },
         [](const auto& module) { return module.files().empty(); }},
        {"a whole double counts", [](Json& json) { json["files"][0]["bytes"] = 12.0; },
         [](const auto& module) { return module.files()[0].bytes() == 12; }},
        {"another schema is kept for the reader",
         [](Json& json) { json["schema"] = "kavri.accelerator-module.v2"; },
         [](const auto& module) { return module.moduleSchema() == "kavri.accelerator-module.v2"; }},
    };
    for (const auto& example : cases) {
        auto json = validJson();
        example.change(json);
        EXPECT_TRUE(example.holds(AcceleratorModule::decode(json.dump()))) << example.name;
    }
}

// Each row pairs a change with its JsonDecodingError case: keyNotFound for a missing key,
// valueNotFound for null in a required key, typeMismatch for a wrong JSON type, dataCorrupted for
// a value of the right type that is not accepted, such as "CUDA", 12.5 bytes or 1e19 bytes.
TEST(AcceleratorModuleTest, DecodingRefusals) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        // The case alone is compared, not the message or path, so a row passes whatever path the
        // error names.
        DecodingCase refusal;
    } cases[] = {
        {"missing id", [](Json& json) { json.erase("id"); }, DecodingCase::keyNotFound},
        {"missing schema", [](Json& json) { json.erase("schema"); }, DecodingCase::keyNotFound},
        {"missing licence", [](Json& json) { json.erase("licence"); }, DecodingCase::keyNotFound},
        {"missing files", [](Json& json) { json.erase("files"); }, DecodingCase::keyNotFound},
        {"null engine", [](Json& json) { json["engine"] = nullptr; }, DecodingCase::valueNotFound},
        {"engine not text", [](Json& json) { json["engine"] = 3; }, DecodingCase::typeMismatch},
        {"backend in capitals", [](Json& json) { json["backend"] = "CUDA"; },
         DecodingCase::dataCorrupted},
        {"unknown backend", [](Json& json) { json["backend"] = "rocm"; },
         DecodingCase::dataCorrupted},
        {"minimumAPI not text", [](Json& json) { json["minimumAPI"] = 1; },
         DecodingCase::typeMismatch},
        {"files an object", [](Json& json) { json["files"] = Json::object(); },
         DecodingCase::typeMismatch},
        {"file not an object", [](Json& json) { json["files"][0] = "bin/x"; },
         DecodingCase::typeMismatch},
        {"file without path", [](Json& json) { json["files"][0].erase("path"); },
         DecodingCase::keyNotFound},
        {"bytes with a fraction", [](Json& json) { json["files"][0]["bytes"] = 12.5; },
         DecodingCase::dataCorrupted},
        {"bytes as text", [](Json& json) { json["files"][0]["bytes"] = "12"; },
         DecodingCase::typeMismatch},
        {"bytes beyond 64 bits", [](Json& json) { json["files"][0]["bytes"] = 1e19; },
         DecodingCase::dataCorrupted},
        {"unknown workload", [](Json& json) { json["workloads"] = Json::array({"music"}); },
         DecodingCase::dataCorrupted},
        {"workload not text", [](Json& json) { json["workloads"] = Json::array({1}); },
         DecodingCase::typeMismatch},
        {"workloads text", [](Json& json) { json["workloads"] = "speakers"; },
         DecodingCase::typeMismatch},
    };
    for (const auto& example : cases) {
        auto json = validJson();
        example.change(json);
        // thrownCase yields the case of the JsonDecodingError the call throws, so a row fails when
        // decode succeeds or raises a different case.
        EXPECT_EQ(thrownCase<JsonDecodingError>([&] { AcceleratorModule::decode(json.dump()); }),
                  example.refusal)
            << example.name;
    }
    // Texts that are not a JSON object: empty, an array, a string, truncated text and a bare
    // number all raise dataCorrupted rather than a key or type case.
    for (const std::string text : {"", "[]", "\"module\"", "{\"id\":", "12"}) {
        EXPECT_EQ(thrownCase<JsonDecodingError>([&] { AcceleratorModule::decode(text); }),
                  DecodingCase::dataCorrupted)
            << text;
    }
}

// Equality follows file order and the presence of optional fields; absent optional fields are also
// left out of toJson.
TEST(AcceleratorModuleTest, EqualityCoversOrderAndAbsence) {
    auto files = whisperModule().files();
    // Only the two files swap places; every other field equals the sample's.
    std::swap(files[0], files[1]);
    const AcceleratorModule reordered(
        "whisper-cuda-linux-x86_64", "whisper.cpp", "v1.7.4", ComputeBackend::cuda, "linux",
        "x86_64", "535.0", std::nullopt, files, "MIT",
        std::vector{SherpaWorkload::transcription, SherpaWorkload::languageIdentification});
    EXPECT_FALSE(reordered == whisperModule());
    const AcceleratorModule unrestricted(
        "whisper-cuda-linux-x86_64", "whisper.cpp", "v1.7.4", ComputeBackend::cuda, "linux",
        "x86_64", "535.0", std::nullopt, whisperModule().files(), "MIT", std::nullopt);
    // An absent workloads list differs from a present one, because the two mean no restriction and
    // a restriction.
    EXPECT_FALSE(unrestricted == whisperModule());
    EXPECT_FALSE(unrestricted.toJson().contains("workloads"));
    EXPECT_FALSE(unrestricted.toJson().contains("minimumAPI"));
}

}  // namespace
}  // namespace kavri
