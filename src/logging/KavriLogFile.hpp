#pragma once
// One program's log on disk: a current file "<program>.log" and one older file
// "<program>.1.log" in a log folder shared by every program, both owner-only (0600), redacted
// line by line, capped in size and pruned by age. Each line is "<UTC time> <LEVEL> <area>:
// <message>"; line breaks inside area or message are escaped so an entry stays one line.
//
// One instance per program, shared by all threads: every operation takes the instance's
// recursive lock, and a line logged from inside a write on the same thread is dropped. Creating
// an instance touches nothing on disk; the folder and file are made at the first line. There is
// no lock between programs: each writes only its own two files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/KavriLog.hpp"
#include "logging/KavriLogIdNumbers.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class KavriLogFileError : public KavriError {
  public:
    enum class Case { invalidValue, fileWriteFailed };
    explicit KavriLogFileError(Case kind);
    Case kind() const noexcept { return kind_; }

  private:
    Case kind_;
};

class KavriLogFile {
  public:
    using Clock = std::chrono::system_clock;
    using PathAction = std::function<void(const std::filesystem::path&)>;

    static constexpr std::int64_t defaultCapBytes = 262'144;
    static constexpr double defaultKeepFor = 604'800;  // seconds: 7 days

    // Stores the values; nothing is touched on disk. createFolder (may throw) replaces the
    // built-in creation of a missing folder (intermediate folders included, 0700);
    // restrictFile (may throw) runs on the current file right after this object created it;
    // either may be empty. Throws KavriLogFileError::invalidValue for a program name that is not
    // a plain file name (empty, ".", "..", or holding "/" or a NUL), a keepFor that is not a
    // number, or no clock.
    KavriLogFile(std::filesystem::path folder, std::string program, std::int64_t capBytes,
                 double keepFor, PathAction createFolder, PathAction restrictFile,
                 std::function<Clock::time_point()> now);
    ~KavriLogFile();
    KavriLogFile(const KavriLogFile&) = delete;
    KavriLogFile& operator=(const KavriLogFile&) = delete;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    const std::string& program() const noexcept { return program_; }
    const std::filesystem::path& file() const noexcept { return file_; }
    const std::filesystem::path& older() const noexcept { return older_; }

    // Appends one redacted line, turning the file over first when the line would take a
    // non-empty file past the cap. Never fails: a line that cannot be written is lost.
    void write(KavriLog::Level level, std::string_view area, std::string_view message) noexcept;
    // This program's kept lines, older file first, without line feeds: only lines that begin
    // with a time no earlier than now minus keepFor.
    std::vector<std::string> lines();
    // This program's lines and every other program's in the folder (areas shown as
    // "<program>/<area>"), ordered by time; equal times keep own lines first.
    std::vector<std::string> everyProgramsLines();
    // Closes the current file and deletes the log files of every program in the folder.
    void forget();

    // folder / program + ".log".
    static std::filesystem::path file(const std::filesystem::path& folder,
                                      std::string_view program);
    // The level's name in a log line: "ERROR", "WARNING", "INFO", "DEBUG".
    static std::string_view name(KavriLog::Level level) noexcept;
    // The kept lines of every program in each folder, areas shown as "<program>/<area>", ordered
    // by time.
    static std::vector<std::string> everyProgramsLines(
        const std::vector<std::filesystem::path>& folders, double keepFor,
        const std::function<Clock::time_point()>& now);
    // Deletes the log files of every program in each folder, touching no instance.
    static void forgetEveryProgram(const std::vector<std::filesystem::path>& folders);

  private:
    void open() REQUIRES(lock_);
    void turnOver() REQUIRES(lock_);
    void closeHandle() noexcept REQUIRES(lock_);
    bool handleStillNamesFile() const REQUIRES(lock_);
    std::vector<std::string> linesLocked() REQUIRES(lock_);
    Clock::time_point cutoff() const;

    static std::vector<std::string> programs(const std::filesystem::path& folder);
    static void byTime(std::vector<std::string>& lines);
    static void removeFiles(const std::vector<std::string>& programs,
                            const std::filesystem::path& folder);
    static std::vector<std::string> linesOfOther(const std::filesystem::path& folder,
                                                 const std::string& program, double keepFor,
                                                 const std::function<Clock::time_point()>& now);

    std::filesystem::path folder_;
    std::string program_;
    std::filesystem::path file_;
    std::filesystem::path older_;
    std::int64_t capBytes_;
    double keepFor_;
    PathAction createFolder_;
    PathAction restrictFile_;
    std::function<Clock::time_point()> now_;
    mutable RecursiveMutex lock_;
    bool writing_ GUARDED_BY(lock_) = false;
    FileDescriptor handle_ GUARDED_BY(lock_);
    std::uint64_t handleDevice_ GUARDED_BY(lock_) = 0;
    std::uint64_t handleInode_ GUARDED_BY(lock_) = 0;
    std::int64_t size_ GUARDED_BY(lock_) = 0;
    KavriLogIdNumbers ids_ GUARDED_BY(lock_);
};

}  // namespace kavri
