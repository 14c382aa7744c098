#pragma once
// For real-process tests of the inference program: the engine programs beside it as an
// installation holds them (whisper.cpp's real whisper-cli and a stand-in for the language
// identifier's program, never run because the recording's language is told, with their program
// manifest "Runtime/manifest.json"), and the stand-in whisper model and a language identifier
// package installed into a models folder and named with their digests in a test catalog file
// (InferenceTestCatalog.hpp). Test-only; one thread.

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "backend/models/InstalledModelPackage.hpp"
#include "inference/engines/SherpaLanguageIdentifier.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "inference/engines/testing/WhisperTestModel.hpp"
#include "platform/json/Json.hpp"
#include "programs/kavri-inference/InferenceTestCatalog.hpp"

namespace kavri::testing {

// Links file into folder as name (the same file, no copy) or copies it where no link can be made.
inline void placeProgram(const std::filesystem::path& file, const std::filesystem::path& folder,
                         const std::string& name) {
    std::error_code failed;
    std::filesystem::create_hard_link(file, folder / name, failed);
    if (failed) std::filesystem::copy_file(file, folder / name);
}

// whisper (the real whisper-cli) and identifierStandIn (any executable) placed into folder
// under their engine names, and the folder's program manifest of their digests.
inline void layOutInferenceRuntime(const std::filesystem::path& folder,
                                   const std::filesystem::path& whisper,
                                   const std::filesystem::path& identifierStandIn) {
    const std::string identifier(SherpaLanguageIdentifier::executableName);
    placeProgram(whisper, folder, "whisper-cli");
    placeProgram(identifierStandIn, folder, identifier);
    Json executables = Json::object();
    executables["whisper-cli"] = {
        {"revision", WhisperCppEngine::engineRevision},
        {"sha256", InstalledModelPackage::sha256(folder / "whisper-cli")}};
    executables[identifier] = {{"revision", SherpaLanguageIdentifier::runtimeRevision},
                               {"sha256", InstalledModelPackage::sha256(folder / identifier)}};
    std::filesystem::create_directory(folder / "Runtime");
    std::ofstream(folder / "Runtime" / "manifest.json")
        << Json{{"executables", executables}, {"version", "kavri.desktop-runtime.v3"}}.dump();
}

// The stand-in whisper model (of whisperTestModelBytes' audio context) and a language identifier
// package installed into models as the test catalog says; answers the catalog file, written into
// scratch.
inline std::filesystem::path installInferenceTestPackages(const std::filesystem::path& scratch,
                                                          const std::filesystem::path& models,
                                                          std::int32_t audioContext = 250) {
    const std::map<std::string, std::map<std::string, std::string>> files = {
        {std::string(InferenceTestCatalog::standInBackendID),
         {{"ggml-random.bin", whisperTestModelBytes(7, audioContext)}}},
        {std::string(ModelCatalog::languageIdentifierID),
         {{"small-encoder.int8.onnx", "encoder"}, {"small-decoder.int8.onnx", "decoder"}}},
    };
    Json packages = Json::object();
    for (const auto& [backendID, contents] : files) {
        for (const auto& [name, bytes] : contents) {
            std::ofstream(scratch / name, std::ios::binary) << bytes;
            packages[backendID].push_back(
                {{"name", name},
                 {"sha256", InstalledModelPackage::sha256(scratch / name)},
                 {"byteCount", bytes.size()}});
        }
    }
    const auto catalog = scratch / "catalog.json";
    std::ofstream(catalog) << Json{{"packages", packages}}.dump();
    for (const auto& entry : InferenceTestCatalog::read(catalog).entries) {
        if (!files.contains(entry.backendID)) continue;
        const InstalledModelPackage package(models, entry);
        std::filesystem::create_directories(package.directory());
        for (const auto& [name, bytes] : files.at(entry.backendID)) {
            std::filesystem::rename(scratch / name, package.directory() / name);
        }
        package.writeManifest({});
    }
    return catalog;
}

}  // namespace kavri::testing
