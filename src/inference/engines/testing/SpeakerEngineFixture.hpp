#pragma once
// For the speaker engines' tests: stand-ins for the programs (a runner that plays scripted runs
// and records what it was asked), a program locator over fixed paths, and an installed model
// package laid out in a scratch folder. Test-only; one test thread.

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "inference/runtime/BundledRuntime.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "platform/crypto/Sha256.hpp"

namespace kavri::testing {

// One scripted program run: the standard-error lines it writes, then its outcome; or an error
// the runner throws in its place.
struct ScriptedSpeakerRun {
    std::vector<std::string> errorLines;
    RuntimeProcessOutcome outcome;
    std::function<void()> failure;  // throws, when set
};

// What the runner was asked, with the workspace files as they stood during the run.
struct HeardSpeakerRun {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::filesystem::path workspace;
    double limit = 0;
    std::map<std::string, std::string> files;
};

class ScriptedSpeakerRunner : public RuntimeProcessRunning {
  public:
    explicit ScriptedSpeakerRunner(std::filesystem::path root) : root_(std::move(root)) {}

    std::deque<ScriptedSpeakerRun> script;
    std::vector<HeardSpeakerRun> heard;

    void plays(RuntimeProcessOutcome outcome, std::vector<std::string> errorLines = {}) {
        script.push_back(ScriptedSpeakerRun{std::move(errorLines), std::move(outcome), {}});
    }
    void fails(std::function<void()> failure) {
        script.push_back(ScriptedSpeakerRun{{}, {}, std::move(failure)});
    }

    RuntimeProcessOutcome run(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& workspace,
                              const std::shared_ptr<TranscriptionCancellation>&, double limit,
                              const LineAction& standardErrorLine, const LineAction&) override {
        HeardSpeakerRun run{executable, arguments, workspace, limit, {}};
        for (const auto& entry : std::filesystem::directory_iterator(workspace)) {
            std::ifstream in(entry.path(), std::ios::binary);
            run.files[entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        heard.push_back(std::move(run));
        if (script.empty()) throw std::runtime_error("no scripted run left");
        const auto step = script.front();
        script.pop_front();
        if (step.failure) step.failure();
        for (const auto& line : step.errorLines) {
            if (standardErrorLine) standardErrorLine(line);
        }
        return step.outcome;
    }

    std::filesystem::path workspaceRoot() const override { return root_; }

    // The workspaces still lying under the root.
    std::size_t leftWorkspaces() const {
        if (!std::filesystem::exists(root_)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(root_),
                                                      std::filesystem::directory_iterator()));
    }

  private:
    std::filesystem::path root_;
};

// Programs at folder / name; a name in missing is refused as not listed.
class FixedSpeakerLocator : public RuntimeLocating {
  public:
    explicit FixedSpeakerLocator(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::vector<std::string> missing;
    mutable std::vector<std::string> revisions;

    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override {
        revisions.push_back(named + "@" + revision);
        for (const auto& name : missing) {
            if (name == named) {
                throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::notListed);
            }
        }
        return folder_ / named;
    }

  private:
    std::filesystem::path folder_;
};

// A catalog file of the role whose bytes are its own name.
inline ModelCatalog::File speakerModelFile(const std::string& name,
                                           std::optional<ModelCatalog::FileRole> role) {
    return ModelCatalog::File{.name = name,
                              .sha256 = Sha256::hexDigest(name),
                              .byteCount = static_cast<std::int64_t>(name.size()),
                              .role = role};
}

// The Error that step throws, to compare field by field; none when step returns normally.
template <typename Error>
std::optional<Error> thrownSpeakerError(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// Lays the entry's files (each holding its own name) and manifest under root.
inline InstalledModelPackage installedSpeakerPackage(const std::filesystem::path& root,
                                                     const ModelCatalog::Entry& entry) {
    InstalledModelPackage package(root, entry);
    std::filesystem::create_directories(package.directory());
    std::filesystem::permissions(package.directory(), std::filesystem::perms(0755));
    for (const auto& file : entry.files) {
        std::ofstream(package.directory() / file.name, std::ios::binary) << file.name;
    }
    package.writeManifest({});
    return package;
}

}  // namespace kavri::testing
