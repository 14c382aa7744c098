/*
 * Keeps the settings file for one folder. Every public operation takes lock_ and calls read() to
 * load the file afresh; choose and merge then write a whole replacement through write(). read()
 * tells three outcomes apart: a missing file gives an empty record, a system failure is carried in
 * Stored.failure, and malformed content is logged and read as an empty record. load and forget log
 * only after releasing the lock; choose also logs after release, while merge logs while still
 * holding it.
 */
#include "backend/recordings/PrivateBetaPersonSettingsStore.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// The log area for every message from this store.
constexpr std::string_view area = "settings";
// Far deeper than a settings record nests.
constexpr std::size_t maximumDepth = 64;

}  // namespace

// What reading the file gave: the record, or the system's refusal to read an existing file.
struct PrivateBetaPersonSettingsStore::Stored {
    PrivateBetaPersonSettings settings;
    // Set only when the file exists but the system would not read it; settings is then empty.
    std::optional<SystemError> failure;
};

// outputFormats_ is declared before directory_, so it receives the path before the move below
// empties directory. Reordering the members would hand it a moved-from path.
PrivateBetaPersonSettingsStore::PrivateBetaPersonSettingsStore(std::filesystem::path directory,
                                                               Clock now)
    : outputFormats_(directory),
      directory_(std::move(directory)),
      file_(directory_ / fileName),
      now_(std::move(now)) {}

PrivateBetaPersonSettings PrivateBetaPersonSettingsStore::load() {
    Stored stored;
    {
        MutexLock hold(lock_);
        stored = read();
    }
    // A failure here still answers with the empty record; only choose and merge turn the failure
    // into a throw.
    if (stored.failure)
        KavriLog::warning(area, "the person settings file cannot be read", *stored.failure);
    return std::move(stored.settings);
}

std::map<std::string, std::string> PrivateBetaPersonSettingsStore::values() {
    std::map<std::string, std::string> values;
    // Goes through load(), so an unreadable file gives an empty map with the same warning.
    const PrivateBetaPersonSettings settings = load();
    for (const auto& [key, setting] : settings.entries()) values.emplace(key, setting.value);
    return values;
}

void PrivateBetaPersonSettingsStore::choose(std::string_view key, std::string_view value) {
    {
        MutexLock hold(lock_);
        // Reading and writing under one hold keeps another operation of this store from slipping
        // in between them.
        Stored stored = read();
        // Thrown before anything is written, so a file that exists but cannot be read is never
        // overwritten with just this one choice.
        if (stored.failure) throw std::move(*stored.failure);
        auto entries = stored.settings.entries();
        // Replacing an existing key stamps it anew even when the value is unchanged. The
        // constructor below checks the key and value and throws before write is reached.
        entries.insert_or_assign(std::string(key),
                                 PrivateBetaPersonSettings::Setting(std::string(value), now_()));
        write(PrivateBetaPersonSettings(std::move(entries)));
    }
    KavriLog::info(area, std::string(key) + " chosen here");
}

bool PrivateBetaPersonSettingsStore::merge(const PrivateBetaPersonSettings& incoming) {
    MutexLock hold(lock_);
    Stored stored = read();
    if (stored.failure) throw std::move(*stored.failure);
    const PrivateBetaPersonSettings merged = stored.settings.merged(incoming);
    // An unchanged result skips the write, so the file's bytes stay exactly as they were.
    if (merged == stored.settings) return false;
    write(merged);
    KavriLog::info(area, "choices arrived from the phone");
    return true;
}

bool PrivateBetaPersonSettingsStore::forget() {
    std::error_code failure;
    {
        MutexLock hold(lock_);
        // remove reports no error for a missing file; the no_such_file check below also counts
        // that case as success.
        std::filesystem::remove(file_, failure);
    }
    if (failure && failure != std::errc::no_such_file_or_directory) {
        // For example, a non-empty folder at the file's name cannot be removed; the answer is then
        // false.
        KavriLog::warning(area, "the person settings cannot be deleted here",
                          SystemError("delete the person settings", failure.value()));
        return false;
    }
    KavriLog::info(area, "the person settings are deleted here");
    return true;
}

PrivateBetaPersonSettingsStore::Stored PrivateBetaPersonSettingsStore::read() {
    std::error_code failure;
    const auto status = std::filesystem::status(file_, failure);
    // Checked before failure, so a missing file counts as no choices even when the status call
    // also reports an error code.
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (failure) return {{}, SystemError("read the person settings", failure.value())};
    // Cleared so a value left from an earlier call is not blamed on this read; EIO stands in when
    // the read sets none.
    errno = 0;
    const auto bytes = WholeFile::read(file_, maximumFileBytes, WholeFile::Longer::cut);
    if (!bytes) return {{}, SystemError("read the person settings", errno != 0 ? errno : EIO)};
    const auto json = JsonReader::plain(*bytes, maximumDepth);
    try {
        // Text that does not parse becomes a null pointer, which read() refuses as notARecord.
        return {PrivateBetaPersonSettings::read(json ? &*json : nullptr), std::nullopt};
    } catch (const PrivateBetaPersonSettingsError& error) {
        // Returned without a failure, so a later choose or merge goes on to overwrite the bad
        // file.
        KavriLog::warning(area, "the person settings cannot be read; they start afresh", error);
        return {};
    }
}

void PrivateBetaPersonSettingsStore::write(const PrivateBetaPersonSettings& settings) {
    // The folder, with any nested parents, is made on the first write.
    OwnerOnlyFolder::make(directory_, true);
    AtomicFileWriter::replace(file_, JsonWriter::platformStyle(settings.json()));
}

}  // namespace kavri
