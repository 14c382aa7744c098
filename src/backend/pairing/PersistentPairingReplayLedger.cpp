#include "backend/pairing/PersistentPairingReplayLedger.hpp"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <thread>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// With lockWait at 5,000 ms, a waiting call makes about 2,500 attempts before it gives up.
constexpr auto lockRetryInterval = std::chrono::milliseconds(2);

void requireDigest(std::string_view text) {
    // Runs before any lock or file access, so a malformed argument is refused even when the ledger
    // is damaged.
    if (!operationrecord::isDigest(text)) throw CompanionBackendError::invalidCredential();
}

bool entryExists(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link at the path counts as present and is
    // then judged by the owner-only check instead of being read as an empty ledger.
    if (::lstat(path.c_str(), &info) == 0) return true;
    // Only a missing entry means an empty ledger; any other failure, such as a denied search
    // permission, throws.
    if (errno == ENOENT) return false;
    SystemError::throwLast("examine the pairing ledger");
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    // A bare file name such as "ledger" has an empty parent, so the current folder "." is the one
    // checked.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

PersistentPairingReplayLedger::PersistentPairingReplayLedger(std::filesystem::path file)
    : file_(std::move(file)), lockFile_(file_.string() + ".lock") {
    // The folder is checked before locking, so a folder others may reach fails before the lock
    // file is created in it.
    FileSecurity::requireOwnerOnlyDirectory(folderOf(file_));
    MutexLock guard(lock_);
    const auto held = lockFile();
    // The result is discarded: reading once makes a damaged or exposed ledger fail at construction
    // rather than at first use.
    readValues();
}

std::set<std::string, std::less<>> PersistentPairingReplayLedger::digests(std::string_view bytes) {
    // The size check runs before parsing, so an oversized text is never parsed.
    if (bytes.size() > maximumFileBytes) throw CompanionBackendError::invalidOwnerOnlyState();
    Json value;
    try {
        value = StrictOperationJSON::decode(bytes);
    } catch (const PrivateBetaOperationWireError&) {
        // Parse errors become invalidOwnerOnlyState, so callers see one error kind for any damaged
        // ledger.
        throw CompanionBackendError::invalidOwnerOnlyState();
    }
    if (!value.is_array() || value.size() > maximumEntries) {
        throw CompanionBackendError::invalidOwnerOnlyState();
    }
    std::set<std::string, std::less<>> entries;
    for (const auto& entry : value) {
        // A digest listed twice in the file is kept once, since the set ignores the repeat; the
        // entry count was checked before that.
        if (!entry.is_string() || !operationrecord::isDigest(entry.get_ref<const std::string&>())) {
            throw CompanionBackendError::invalidOwnerOnlyState();
        }
        entries.insert(entry.get<std::string>());
    }
    return entries;
}

std::set<std::string, std::less<>> PersistentPairingReplayLedger::readValues() const {
    if (!entryExists(file_)) return {};
    FileSecurity::requireOwnerOnlyFile(file_);
    // The file is an owner-only regular file here: none means too large or unreadable.
    const auto bytes = WholeFile::read(file_, maximumFileBytes, WholeFile::Longer::refuse,
                                       WholeFile::FinalLink::refuse);
    if (!bytes) throw CompanionBackendError::invalidOwnerOnlyState();
    return digests(*bytes);
}

std::unique_ptr<CompanionFileLock> PersistentPairingReplayLedger::lockFile() const {
    const auto primitives = CompanionHost::primitives();
    // steady_clock keeps the 5,000 ms deadline unaffected by changes to the wall clock.
    const auto giveUp = std::chrono::steady_clock::now() + lockWait;
    for (;;) {
        // The returned lock lives in the caller's held variable and is released when the call
        // returns or throws.
        if (auto held = primitives->tryLock(lockFile_, true)) return held;
        if (std::chrono::steady_clock::now() >= giveUp) {
            throw SystemError("take the pairing ledger's lock", EWOULDBLOCK);
        }
        std::this_thread::sleep_for(lockRetryInterval);
    }
}

bool PersistentPairingReplayLedger::contains(std::string_view transcriptSHA256) {
    requireDigest(transcriptSHA256);
    MutexLock guard(lock_);
    const auto held = lockFile();
    return readValues().contains(transcriptSHA256);
}

void PersistentPairingReplayLedger::insert(std::string_view transcriptSHA256) {
    requireDigest(transcriptSHA256);
    MutexLock guard(lock_);
    const auto held = lockFile();
    auto entries = readValues();
    // A repeat is refused before any write, so the file stays byte for byte as it was.
    if (!entries.emplace(transcriptSHA256).second) throw CompanionBackendError::pairingReplay();
    // Counted after adding: a ledger of 10,000 entries refuses the 10,001st and writes nothing.
    if (entries.size() > maximumEntries) throw CompanionBackendError::invalidOwnerOnlyState();
    Json array = Json::array();
    for (const auto& entry : entries) array.push_back(entry);  // the set is in ascending order
    // The whole array is rewritten on every insert, so the file always holds the complete
    // ascending set.
    FileSecurity::writeOwnerOnly(JsonWriter::platformStyle(array), file_);
}

}  // namespace kavri
