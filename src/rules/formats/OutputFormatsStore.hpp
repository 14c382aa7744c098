#pragma once
// The person's output formats kept on this computer in "output-formats.v1.json" of a folder its
// owner gives. Every change is a merge with what is stored, so edits made apart on the phone and
// here settle by the record's merge; a file that cannot be read counts as none, so the apps show
// the standard formats. The file is the only state: every operation reads it afresh.
//
// Any thread may call; one lock makes the operations of one store mutually exclusive. There is
// no lock between processes: atomic replacement keeps the file whole for their readers. Logs in
// the area "settings".

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/system/Mutex.hpp"
#include "rules/formats/OutputFormatsRecord.hpp"

namespace kavri {

class OutputFormatsStore {
  public:
    static constexpr std::string_view fileName = "output-formats.v1.json";
    // A larger file is not read: far more than 32 formats of 32 longest prompts take.
    static constexpr std::size_t maximumFileBytes = 64 * 1024 * 1024;

    // Reads and creates nothing.
    explicit OutputFormatsStore(std::filesystem::path directory);

    // The stored formats de-duplicated; none when the file is missing or unreadable (a file
    // that is not a record logs a warning).
    std::optional<OutputFormatsRecord> load();
    // Stores a change made here, merged into what is stored, and answers the record now stored.
    // Throws SystemError when the folder cannot be made or the file replaced (the earlier file
    // stays whole; nothing is logged).
    OutputFormatsRecord save(const OutputFormatsRecord& record);
    // Stores a version from another device the same way; none when the merge changes nothing
    // (then nothing is written). Throws as save does.
    std::optional<OutputFormatsRecord> merge(const OutputFormatsRecord& record);
    // Deletes the file; never fails, a missing file included.
    void forget();

    const std::filesystem::path& directory() const noexcept { return directory_; }
    const std::filesystem::path& file() const noexcept { return file_; }

  private:
    std::optional<OutputFormatsRecord> read() REQUIRES(lock_);
    void write(const OutputFormatsRecord& record) REQUIRES(lock_);

    const std::filesystem::path directory_;
    const std::filesystem::path file_;
    Mutex lock_;
};

}  // namespace kavri
