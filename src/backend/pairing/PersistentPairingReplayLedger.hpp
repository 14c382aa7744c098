#pragma once
// The file-backed record of every transcript digest that finished a pairing on this computer: a
// compact JSON array of distinct digests (64 lower-case hexadecimal digits) in ascending order,
// at most 10,000 of them and 1,048,576 bytes, in an owner-only file; no file is an empty ledger.
// Entries are never removed. Nothing is kept in memory: every call reads the file anew.
//
// Every call holds this object's lock and an exclusive advisory lock on "<file name>.lock"
// beside the ledger (the ledger itself is replaced by rename, so it cannot carry the lock) for
// the whole read, or read-change-write, so two objects or two programs on one ledger never lose
// an insert nor record one digest twice. Any thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "backend/pairing/PairingRecords.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class CompanionFileLock;

class PersistentPairingReplayLedger final : public PairingReplayRecording {
  public:
    static constexpr std::size_t maximumEntries = 10'000;
    static constexpr std::size_t maximumFileBytes = 1'048'576;
    // How long a call waits for another holder of the lock file before it gives up.
    static constexpr std::chrono::milliseconds lockWait{5'000};

    // Requires the file's folder owner-only and, when the file exists, reads it once. Throws
    // CompanionBackendError::invalidOwnerOnlyState for a folder or file that is not owner-only
    // or a damaged ledger, SystemError when the system refuses (EWOULDBLOCK when the lock file
    // stays held for lockWait).
    explicit PersistentPairingReplayLedger(std::filesystem::path file);

    // Whether the ledger holds the digest. Throws CompanionBackendError::invalidCredential for a
    // digest that is not 64 lower-case hexadecimal digits (before touching the file), otherwise
    // as the constructor.
    bool contains(std::string_view transcriptSHA256) override;

    // Records the digest, durably, before it returns. Throws as contains, and
    // CompanionBackendError::pairingReplay when the digest is already recorded (nothing is
    // written), invalidOwnerOnlyState when it would be the 10,001st digest (the file keeps its
    // entries); a failed write leaves the old file whole.
    void insert(std::string_view transcriptSHA256) override;

    // The digests of a ledger file's bytes. Throws CompanionBackendError::invalidOwnerOnlyState
    // for more than maximumFileBytes, bytes that are not JSON, anything but an array of texts,
    // more than maximumEntries entries, or an entry that is not a digest. Any thread.
    static std::set<std::string, std::less<>> digests(std::string_view bytes);

  private:
    std::set<std::string, std::less<>> readValues() const;
    std::unique_ptr<CompanionFileLock> lockFile() const;

    const std::filesystem::path file_;
    const std::filesystem::path lockFile_;
    Mutex lock_;
};

}  // namespace kavri
