#pragma once
// This computer's copy of the person's settings, in "person-settings.v1.json" of a folder its
// owner gives, beside the output formats store of the same folder. Every operation reads the
// file afresh. Only a missing file counts as no choices; a file the system cannot read makes
// load() and values() answer none with a warning and makes choose() and merge() throw, so that
// a passing read error never replaces every stored choice. A file that is not a settings record
// starts afresh with a warning.
//
// Any thread; one lock per store makes its operations mutually exclusive (not across stores or
// programs: the atomic replacement keeps the file whole, the last write wins). Logs in the area
// "settings".

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "backend/recordings/PrivateBetaPersonSettings.hpp"
#include "platform/system/Mutex.hpp"
#include "rules/formats/OutputFormatsStore.hpp"

namespace kavri {

class PrivateBetaPersonSettingsStore {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view fileName = "person-settings.v1.json";
    // A larger file is no settings record (four keys take a few hundred bytes).
    static constexpr std::size_t maximumFileBytes = 1'048'576;

    // Touches nothing.
    PrivateBetaPersonSettingsStore(std::filesystem::path directory, Clock now);

    OutputFormatsStore& outputFormats() noexcept { return outputFormats_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }
    const std::filesystem::path& file() const noexcept { return file_; }

    // The stored record; the empty one (with a warning unless the file is missing) when it cannot
    // be had. Never throws but for memory.
    PrivateBetaPersonSettings load();
    // Key to value of the stored record, as load().
    std::map<std::string, std::string> values();
    // Records a choice made here, stamped now. Throws PrivateBetaPersonSettingsError notShared or
    // notAdmitted (nothing written), SystemError when the file exists but cannot be read or when
    // the folder or file cannot be written (the old file stays whole).
    void choose(std::string_view key, std::string_view value);
    // Merges a copy from the phone; true when the file changed, false (nothing written) when the
    // merge equals what is stored. Throws SystemError as choose does.
    bool merge(const PrivateBetaPersonSettings& incoming);
    // Deletes the file (the folder and the output formats stay); true when no file is left. A
    // refused removal logs a warning and answers false. Never throws.
    bool forget();

  private:
    struct Stored;
    Stored read() REQUIRES(lock_);
    void write(const PrivateBetaPersonSettings& settings) REQUIRES(lock_);

    OutputFormatsStore outputFormats_;
    const std::filesystem::path directory_;
    const std::filesystem::path file_;
    const Clock now_;
    Mutex lock_;
};

}  // namespace kavri
