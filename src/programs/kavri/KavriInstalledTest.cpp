// Kavri as a person has it: installed with cmake --install and stopped with a signal.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "backend/models/InstalledModelPackage.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaOperationWireMessage.hpp"
#include "inference/engines/SherpaLanguageIdentifier.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "platform/json/Json.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/ProcessHandle.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri/testing/KavriInstallation.hpp"
#include "programs/testing/TestPhone.hpp"

namespace kavri::kavriinstalledtest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;
using testing::KavriInstallation;
using testing::ScratchFolder;
using testing::TestPhone;
using Message = PrivateBetaOperationWireMessage;

// How long kavri and its services may take to end on a signal.
constexpr auto endBound = std::chrono::seconds(5);

// A value of the build folder's CMake cache (none when it names no such entry).
std::optional<std::string> cacheValue(const fs::path& build, const std::string& name) {
    std::ifstream cache(build / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
        const auto equals = line.find('=');
        const auto colon = line.find(':');
        if (equals != std::string::npos && colon < equals && line.substr(0, colon) == name) {
            return line.substr(equals + 1);
        }
    }
    return std::nullopt;
}

// cmake --install of the build folder into prefix: empty when it succeeded, else what it said.
std::string install(const fs::path& build, const fs::path& prefix) {
    const auto cmake = cacheValue(build, "CMAKE_COMMAND");
    if (!cmake) return "the build folder names no cmake";
    ChildProgram run(*cmake, {"--install", build.string(), "--prefix", prefix.string()},
                     ChildProgram::environmentWith({{"DESTDIR", std::nullopt}}));
    std::string said;
    while (const auto line = run.outputLine(KavriInstallation::patience)) said += *line + "\n";
    if (run.exitStatus(KavriInstallation::patience) == 0) return "";
    return said + run.allErrors(KavriInstallation::patience);
}

// The files a running process has mapped (its program and the libraries it loaded).
std::set<fs::path> mappedFiles(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<fs::path> files;
    for (std::string line; std::getline(maps, line);) {
        if (const auto slash = line.find(" /"); slash != std::string::npos) {
            files.insert(line.substr(slash + 1));
        }
    }
    return files;
}

// Routing a recording needs the language identifier's program, which no installation carries
// here: a system program stands in for it, listed in the manifest beside the installed ones. It
// is never run, since the phone tells the recording's language.
void addIdentifierStandIn(const fs::path& folder, Json manifest) {
    const std::string name(SherpaLanguageIdentifier::executableName);
    fs::copy_file("/bin/true", folder / name);
    manifest["executables"][name] = {{"revision", SherpaLanguageIdentifier::runtimeRevision},
                                     {"sha256", InstalledModelPackage::sha256(folder / name)}};
    std::ofstream(folder / "Runtime" / "manifest.json") << manifest.dump();
}

bool inside(const fs::path& file, const fs::path& folder) {
    const auto relative = file.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

TEST(KavriInstalledTest, TheInstalledCompanionPairsAndTranscribesWithItsOwnWhisperCliAlone) {
    if (!testing::builtWhisperCli()) GTEST_SKIP() << testing::whisperCliMissing;
    const auto build = fs::canonical(ownProgramFolder());
    const ScratchFolder prefix;
    ASSERT_EQ(install(build, prefix.path()), "");
    const auto folder = prefix / cacheValue(build, "KAVRI_INSTALL_PROGRAMS_DIR").value_or("");
    ASSERT_TRUE(fs::exists(folder / "whisper-cli"))
        << "the build names no whisper-cli: configure it with KAVRI_WHISPER_CLI_DIR";

    const auto manifest = Json::parse(std::ifstream(folder / "Runtime" / "manifest.json"));
    EXPECT_EQ(manifest.at("version"), "kavri.desktop-runtime.v3");
    EXPECT_EQ(manifest.at("executables").at("whisper-cli"),
              (Json{{"revision", WhisperCppEngine::engineRevision},
                    {"sha256", InstalledModelPackage::sha256(folder / "whisper-cli")}}));
    addIdentifierStandIn(folder, manifest);

    KavriInstallation kavri(KavriInstallation::Installed{folder});
    kavri.start();
    kavri.command("startBackend");
    TestPhone phone;
    ASSERT_TRUE(std::holds_alternative<DesktopPairingPaired>(kavri.pair(phone))) << kavri.logs();
    // The local backend routes English to the test catalog's stand-in whisper model.
    kavri.command("selectTranscriptionBackend", "local:parakeet");
    const auto operation = phone.seal(4);
    const auto link = kavri.connect(phone);
    const auto answer = link->handOver(operation);
    ASSERT_EQ(answer.kind(), Message::Case::desktopResult) << kavri.logs();
    const auto stage = phone.openResult(operation, answer.record<PrivateBetaEncryptedResult>());
    ASSERT_FALSE(stage.at("segments").empty()) << stage.dump() << kavri.logs();
    EXPECT_EQ(stage.at("segments")[0].at("text"), "ab cd ef gh") << stage.dump();

    // Every program runs from the installation, and nothing of the build folder is loaded.
    std::vector<pid_t> running = {kavri.pid()};
    for (const auto& [name, pid] : kavri.children()) running.push_back(pid);
    EXPECT_EQ(running.size(), 5u);
    for (const pid_t pid : running) {
        const auto handle = ProcessHandle::open(pid);
        ASSERT_TRUE(handle);
        EXPECT_TRUE(inside(handle->executablePath().value_or(""), folder))
            << handle->executablePath().value_or("");
        for (const auto& file : mappedFiles(pid)) EXPECT_FALSE(inside(file, build)) << file;
    }

    ASSERT_TRUE(kavri.servesOnWithoutInput()) << kavri.logs();
    EXPECT_EQ(kavri.endBySignal(SIGTERM, endBound), 0) << kavri.logs();
}

TEST(KavriStopTest, CtrlCEndsKavriAndEveryServiceWhileItsInputIsOpen) {
    const auto whisperCli = testing::builtWhisperCli();
    if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
    KavriInstallation kavri(*whisperCli);
    kavri.start();
    ASSERT_EQ(kavri.children().size(), 4u) << kavri.logs();
    EXPECT_EQ(kavri.endBySignal(SIGINT, endBound), 0) << kavri.logs();
}

}  // namespace
}  // namespace kavri::kavriinstalledtest
