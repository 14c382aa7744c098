/*
 * Keeps one output-formats record in a single file. Every public operation takes the store's lock
 * and reads the file afresh through read. save and merge then fold the incoming record into what
 * was read and write the result through write. read counts a file that WholeFile does not return,
 * or that fails to parse, as no record, so the next write replaces a bad file rather than
 * repairing it. write makes the folder first and then replaces the file atomically. merge skips
 * the write when the settled record equals the stored one, but both save and merge warn about what
 * the merge's limits cut.
 */
#include "rules/formats/OutputFormatsStore.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "logging/KavriLog.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/WholeFile.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {

namespace {

constexpr std::string_view area = "settings";

// The merge keeps at most 32 formats and 64 removals, as the phone does; what it cuts is lost
// on both devices, so it is told rather than dropped unseen.
void warnAboutCuts(const OutputFormatsSettled& settled) {
    // An ordinary save or merge that kept everything logs no warning, leaving only its info line.
    if (settled.droppedFormats == 0 && settled.droppedRemovals == 0) return;
    KavriLog::warning(area, "the merged output formats passed their limits; formats dropped: " +
                                std::to_string(settled.droppedFormats) +
                                ", removals dropped: " + std::to_string(settled.droppedRemovals));
}

}  // namespace

// file_ is formed from directory_ after the move, which holds because directory_ is declared
// before file_.
OutputFormatsStore::OutputFormatsStore(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / fileName) {}

std::optional<OutputFormatsRecord> OutputFormatsStore::load() {
    MutexLock hold(lock_);
    return read();
}

OutputFormatsRecord OutputFormatsStore::save(const OutputFormatsRecord& record) {
    MutexLock hold(lock_);
    const auto stored = read();
    // With nothing stored there is nothing to merge with, so the incoming record is only folded;
    // otherwise the stored record settles against the incoming one. write comes before any
    // logging, so a write that throws leaves the log untouched.
    const auto settled = stored ? stored->merging(record) : record.deduplicating();
    write(settled.record);
    warnAboutCuts(settled);
    KavriLog::info(area, "the output formats were changed here");
    return settled.record;
}

std::optional<OutputFormatsRecord> OutputFormatsStore::merge(const OutputFormatsRecord& record) {
    MutexLock hold(lock_);
    const auto stored = read();
    const auto settled = stored ? stored->merging(record) : record.deduplicating();
    // read has already de-duplicated the stored record, so equality means the merge brought
    // nothing new. The cuts are still warned about, because incoming formats may have been dropped
    // by the limits even when nothing changed.
    if (stored && settled.record == *stored) {
        warnAboutCuts(settled);
        return std::nullopt;
    }
    write(settled.record);
    warnAboutCuts(settled);
    KavriLog::info(area, "output formats arrived from another device");
    return settled.record;
}

void OutputFormatsStore::forget() {
    {
        // The lock covers only the removal; the error code swallows both a missing file and a
        // failed removal, and the info line is logged either way.
        MutexLock hold(lock_);
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
    KavriLog::info(area, "the output formats are deleted here");
}

std::optional<OutputFormatsRecord> OutputFormatsStore::read() {
    // Refusing files longer than maximumFileBytes bounds the read; no bytes means no record.
    const auto bytes = WholeFile::read(file_, maximumFileBytes, WholeFile::Longer::refuse);
    if (!bytes) return std::nullopt;
    try {
        // The answer is folded, but the file on disk keeps its duplicates until the next write.
        return OutputFormatsRecord::fromData(*bytes).deduplicated();
    } catch (const KavriRulesError& error) {
        KavriLog::warning(area, "the output formats cannot be read; the standard ones show", error);
        return std::nullopt;
    }
}

void OutputFormatsStore::write(const OutputFormatsRecord& record) {
    // The folder, missing parents included, is made on every write, so a store whose folder was
    // never created or was deleted can still save.
    OwnerOnlyFolder::make(directory_, true);
    AtomicFileWriter::replace(file_, record.data());
}

}  // namespace kavri
