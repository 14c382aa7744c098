#pragma once
// The person's choice of backend for one stage, kept as the bare backend id in the stage's
// active-backend file of the state folder, combined with the shared OpenRouter settings, which win
// when they put the stage on the computer or on OpenRouter; and a stage's registry paired with its
// store.
//
// A store keeps nothing in memory but its paths and takes no lock: every read reads the files
// anew, and a choice replaces the file atomically, so a reader sees the old or the new id and of
// two writers the later wins. A stored id that the registry does not list is reported once per
// distinct text per process (a process-wide set under its own lock). Any thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backend/models/EngineRegistry.hpp"
#include "backend/models/EngineStage.hpp"

namespace kavri {

class ActiveBackendStore {
  public:
    // The transcription stage's file name.
    static constexpr std::string_view fileName = "active-transcription-backend";
    // A longer file never names a backend.
    static constexpr std::size_t maximumBytes = 256;

    // Touches no file.
    ActiveBackendStore(std::filesystem::path stateDirectory, EngineStage stage);

    // The active backend id for the stage's registry: the shared settings' choice when they
    // decide, else the stored id when the registry lists it exactly, else the default (a stored
    // id that is not listed logs one warning). Throws the error of reading a file that exists.
    std::string activeBackendID(const BackendListing& registry) const;
    // Stores backendID, which the registry must list (else the stage's unknown-backend error and
    // the file is unchanged): atomic replacement, then restricted to the owner. The folder must
    // exist. Throws the write or restriction error.
    void select(std::string_view backendID, const BackendListing& registry) const;

    const std::filesystem::path& stateDirectory() const noexcept { return stateDirectory_; }
    EngineStage stage() const noexcept { return stage_; }
    const std::filesystem::path& file() const noexcept { return file_; }

  private:
    std::string ownBackendID(const BackendListing& registry) const;

    std::filesystem::path stateDirectory_;
    EngineStage stage_;
    std::filesystem::path file_;
};

// A stage's registry and its store.
template <typename Engine>
struct StageEngines {
    EngineRegistry<Engine> registry;
    ActiveBackendStore store;

    // The active backend's engine; the store's or the registry's error passes on.
    std::shared_ptr<Engine> active() const { return registry.engine(activeBackendID()); }
    std::string activeBackendID() const { return store.activeBackendID(registry); }
    void select(std::string_view backendID) const { store.select(backendID, registry); }
};

}  // namespace kavri
