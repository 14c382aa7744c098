#pragma once
// Deletes what the companion keeps for the person, crash-safe: the deletion's mark
// (PersonDataDeletionMark) is placed (and flushed) in the data folder's root first and removed
// only once everything is gone and the caller has made the installation's keys anew, so a start
// that finds the mark deletes again before anything reads the state. Deleted: in the "State"
// folder the paired phone, its succession and check-in, the recordings standing, the person
// settings and output formats, the shared OpenRouter settings, the kept model choices and
// active backends, the route speeds, the computer score and the pairing replay ledger; every
// entry of "SealedJobs" (operations and tombstones); every item of the secret store (the
// installation's keys, the OpenRouter keys) but the installation token. Stays: the logs, the
// models, the runtime folder, the recordings folder (cleared by the recordings program), the
// lock files, the operation store's boot record, and the installation token with its mark,
// which bind the data folder to this computer (deleting them would have the next start forget
// a phone paired after the deletion). Any thread; one deletion at a time per data folder
// (the caller's instance lock).

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/PersonDataDeletionMark.hpp"

namespace kavri {

class PersonDataEraser {
  public:
    static constexpr std::string_view pendingFileName = PersonDataDeletionMark::fileName;
    // The pairing replay ledger's file in the state folder.
    static constexpr std::string_view replayLedgerFileName = "pairing-replay.v1.json";

    // Test seams, each may be empty: begun runs once the mark is placed, before anything is
    // deleted; halfway once the State files are gone, before the operations and secrets; fails,
    // once everything is gone, makes the deletion fail there when it answers true, as a file
    // that could not be deleted would.
    struct Seams {
        std::function<void()> begun;
        std::function<void()> halfway;
        std::function<bool()> fails;
    };

    // secrets: the secret store's folder.
    PersonDataEraser(CompanionApplicationSupportLayout layout, std::filesystem::path secrets,
                     Seams seams = {});

    // The names of the State files it deletes.
    static const std::vector<std::string_view>& stateFiles();

    // Marks the deletion pending (flushed), so that whatever the caller changes from then on is
    // finished by the next start should the program end. False, logged (area "host"), when the
    // mark cannot be placed: nothing may change then.
    bool begin() const;
    // Marks the deletion pending unless it is and deletes; the mark stays. True when everything
    // is gone; false when something stays (each failure logged, area "host").
    bool eraseAll() const;
    // Once everything is gone and the installation's keys are made anew: removes the mark
    // (flushed). False, logged (area "host"), when it stays.
    bool complete() const;
    // Whether a deletion was left pending (by a crash or a failure).
    bool pending() const;

  private:
    // Deletes the entry (a folder with all below it); false, logged, when it stays.
    static bool remove(const std::filesystem::path& entry);
    // Deletes every entry inside the folder but the one named kept; false when any stays.
    static bool emptyFolder(const std::filesystem::path& folder, std::string_view kept);

    CompanionApplicationSupportLayout layout_;
    PersonDataDeletionMark mark_;
    std::filesystem::path secrets_;
    Seams seams_;
};

}  // namespace kavri
