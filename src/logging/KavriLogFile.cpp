/*
 * Keeps one program's log in a folder as "<program>.log" plus a single older "<program>.1.log",
 * and reads back the lines of this and other programs. write formats a timestamped, redacted line
 * under a recursive lock. It opens the file lazily through open, which creates the folder, deletes
 * stale files and creates or reopens the log, and it rotates through turnOver when the next line
 * would pass capBytes_. A device and inode check reopens the file once its name no longer refers
 * to the open handle. Readers filter lines by a cutoff derived from keepFor_ and the injected
 * clock; everyProgramsLines tags other programs' lines and sorts everything by timestamp text.
 */
#include "logging/KavriLogFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "logging/KavriLogRedaction.hpp"
#include "logging/LogLineBreaks.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/time/InternetDateTime.hpp"

namespace kavri {

// The numeric code is the case's value. The description is the case's name, which
// KavriLog::describe's short form shows as a bare case name.
KavriLogFileError::KavriLogFileError(Case kind)
    : KavriError("KavriLogFileError", "KavriLogging.KavriLogFileError", static_cast<int>(kind),
                 kind == Case::invalidValue ? "invalidValue" : "fileWriteFailed"),
      kind_(kind) {}

namespace {

constexpr std::string_view currentSuffix = ".log";
constexpr std::string_view olderSuffix = ".1.log";
// A log file is read up to this many bytes; beyond them another program's file is cut.
constexpr std::size_t largestReadFile = 64 * 1024 * 1024;

// Retention beyond this many seconds is treated as this long; the clock cannot reach further back.
constexpr double longestKeepFor = 1e9;

// Refuses names that would reach outside the folder, or that a C path would cut off at a NUL.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

[[noreturn]] void failWrite() {
    throw KavriLogFileError(KavriLogFileError::Case::fileWriteFailed);
}

// lstat reads a symlink's own time, not its target's; the result is null when nothing exists at
// the path.
std::optional<KavriLogFile::Clock::time_point> modificationTime(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    const auto since =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return KavriLogFile::Clock::time_point(
        std::chrono::duration_cast<KavriLogFile::Clock::duration>(since));
}

// Everything before the first space, or the whole line when it has no space.
std::string_view timeWord(std::string_view line) {
    return line.substr(0, line.find(' '));
}

// "<time> <LEVEL> <area>: ..." becomes "<time> <LEVEL> <program>/<area>: ..."; other lines stay.
std::string showingProgram(const std::string& line, const std::string& program) {
    const auto first = line.find(' ');
    if (first == std::string::npos) return line;
    const auto second = line.find(' ', first + 1);
    if (second == std::string::npos) return line;
    return line.substr(0, second + 1) + program + "/" + line.substr(second + 1);
}

}  // namespace

KavriLogFile::KavriLogFile(std::filesystem::path folder, std::string program, std::int64_t capBytes,
                           double keepFor, PathAction createFolder, PathAction restrictFile,
                           std::function<Clock::time_point()> now)
    : folder_(std::move(folder)),
      program_(std::move(program)),
      capBytes_(capBytes),
      keepFor_(keepFor),
      createFolder_(std::move(createFolder)),
      restrictFile_(std::move(restrictFile)),
      now_(std::move(now)) {
    // NaN is refused so that cutoff's clamp always gets an ordered value; an empty clock is
    // refused because every write and read calls it.
    if (!isPlainFileName(program_) || std::isnan(keepFor_) || !now_) {
        throw KavriLogFileError(KavriLogFileError::Case::invalidValue);
    }
    file_ = file(folder_, program_);
    older_ = folder_ / (program_ + std::string(olderSuffix));
}

KavriLogFile::~KavriLogFile() {
    closeHandle();
}

std::filesystem::path KavriLogFile::file(const std::filesystem::path& folder,
                                         std::string_view program) {
    return folder / (std::string(program) + std::string(currentSuffix));
}

std::string_view KavriLogFile::name(KavriLog::Level level) noexcept {
    switch (level) {
        case KavriLog::Level::error:
            return "ERROR";
        case KavriLog::Level::warning:
            return "WARNING";
        case KavriLog::Level::info:
            return "INFO";
        case KavriLog::Level::debug:
            return "DEBUG";
    }
    return "INFO";
}

KavriLogFile::Clock::time_point KavriLogFile::cutoff() const {
    // Clamped to plus or minus 1e9 seconds, so the conversion of the double into Clock::duration
    // stays in range. A negative keepFor puts the cutoff in the future, so readers keep no lines.
    const double keep = std::clamp(keepFor_, -longestKeepFor, longestKeepFor);
    return now_() -
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(keep));
}

void KavriLogFile::closeHandle() noexcept {
    handle_.reset();
}

// False when the name no longer exists, or when it now refers to a different device or inode than
// the one recorded by open.
bool KavriLogFile::handleStillNamesFile() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) return false;
    return info.st_dev == handleDevice_ && info.st_ino == handleInode_;
}

void KavriLogFile::write(KavriLog::Level level, std::string_view area,
                         std::string_view message) noexcept {
    try {
        RecursiveMutexLock guard(lock_);
        // The lock is recursive, so the same thread can re-enter write; writing_ makes such a
        // nested call return at once. Clear resets the flag on every exit, including exceptions.
        if (writing_) return;
        writing_ = true;
        struct Clear {
            bool& flag;
            ~Clear() { flag = false; }
        } clear{writing_};

        // The line begins with the timestamp word, which readers parse through timeWord to filter
        // and sort. The area is cleaned without numbering and the message with ids_; both are
        // escaped so the line stays one line.
        const std::string line =
            InternetDateTime::format(now_()) + " " + std::string(name(level)) + " " +
            LogLineBreaks::escape(KavriLogRedaction::clean(area, nullptr)) + ": " +
            LogLineBreaks::escape(KavriLogRedaction::clean(message, &ids_)) + "\n";
        // Another program may have deleted or replaced the file: the handle would then write into
        // a file nobody reads.
        if (handle_ && !handleStillNamesFile()) {
            closeHandle();
            size_ = 0;
        }
        try {
            if (!handle_) open();
            // Seeking to the end each time gives the current size, including bytes that another
            // writer appended.
            const off_t end = ::lseek(handle_.get(), 0, SEEK_END);
            if (end < 0) failWrite();
            size_ = end;
            // Rotation needs a non-empty file, so a line longer than capBytes_ still goes into a
            // fresh file. With a cap of 100, a size of 90 and a 20-byte line, the file turns over;
            // a 200-byte line into an empty file is written as is.
            if (size_ > 0 && size_ + static_cast<std::int64_t>(line.size()) > capBytes_) turnOver();
            if (!writeAll(handle_.get(), line)) failWrite();
            size_ += static_cast<std::int64_t>(line.size());
        } catch (...) {
            closeHandle();
        }
    } catch (...) {
        // The line is lost; the next one starts again by opening the file.
    }
}

void KavriLogFile::open() {
    struct stat info {};
    // The folder is created only when stat fails; a createFolder_ hook, when given, takes the
    // place of OwnerOnlyFolder::make.
    if (::stat(folder_.c_str(), &info) != 0) {
        if (createFolder_) {
            createFolder_(folder_);
        } else {
            try {
                OwnerOnlyFolder::make(folder_, true);
            } catch (const SystemError&) {
                failWrite();
            }
        }
        // Linux has no mark that keeps a folder out of backups; there is nothing to set.
    }

    const auto limit = cutoff();
    // Files last modified before the cutoff are deleted before opening, so a stale log starts over
    // instead of being appended to.
    for (const auto* path : {&older_, &file_}) {
        const auto changed = modificationTime(*path);
        if (changed && *changed < limit) ::unlink(path->c_str());
    }

    FileDescriptor file =
        FileDescriptor::open(file_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file) {
        // The umask may have taken bits away; log lines are personal data, so exactly 0600.
        if (::fchmod(file.get(), 0600) != 0) failWrite();
        if (restrictFile_) restrictFile_(file_);
    } else if (errno != EEXIST) {
        failWrite();
    } else {
        // Non-blocking, so that something other than a regular file at the name cannot hang the
        // writer; it is refused below.
        file = FileDescriptor::open(file_, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
        if (!file) failWrite();
    }
    // Anything that is not a regular file is refused. The device and inode recorded here are what
    // handleStillNamesFile compares against later.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) failWrite();
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) failWrite();
    handle_ = std::move(file);
    handleDevice_ = info.st_dev;
    handleInode_ = info.st_ino;
    size_ = end;
}

// A failed close counts as a failed write. The previous older file is replaced by the rename, and
// open then creates a new current file, running the stale-file cleanup again.
void KavriLogFile::turnOver() {
    try {
        handle_.closeChecked("close the log file");
    } catch (const SystemError&) {
        failWrite();
    }
    ::unlink(older_.c_str());
    if (::rename(file_.c_str(), older_.c_str()) != 0) failWrite();
    open();
}

std::vector<std::string> KavriLogFile::lines() {
    RecursiveMutexLock guard(lock_);
    return linesLocked();
}

std::vector<std::string> KavriLogFile::linesLocked() {
    // Written bytes go straight to the kernel, so the reads below already see every line.
    const auto limit = cutoff();
    std::vector<std::string> kept;
    for (const auto* path : {&older_, &file_}) {
        // Each file is read up to 64 MiB and cut beyond that, with a final symlink refused; a file
        // that cannot be read is skipped.
        const auto bytes = WholeFile::read(*path, largestReadFile, WholeFile::Longer::cut,
                                           WholeFile::FinalLink::refuse);
        if (!bytes) continue;
        const std::string text = unicode::toUtf8(unicode::toUtf16(*bytes));
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            // Lines whose first word does not parse as a time are dropped, as are lines older than
            // the cutoff. The older file is read first, so its lines come first.
            const auto time = InternetDateTime::parse(timeWord(line));
            if (time && *time >= limit) kept.emplace_back(line);
        }
    }
    return kept;
}

// "<p>.log" and "<p>.1.log" both map to p. The set removes duplicates and returns the names
// sorted; a folder that cannot be opened gives none.
std::vector<std::string> KavriLogFile::programs(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) return {};
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string_view name(entry->d_name);
        if (name.size() < currentSuffix.size() ||
            name.substr(name.size() - currentSuffix.size()) != currentSuffix) {
            continue;
        }
        name.remove_suffix(currentSuffix.size());
        if (name.size() >= 2 && name.substr(name.size() - 2) == ".1") name.remove_suffix(2);
        if (isPlainFileName(name)) names.emplace(name);
    }
    return {names.begin(), names.end()};
}

// Compares the timestamp words as strings; stable_sort keeps lines with equal words in their input
// order.
void KavriLogFile::byTime(std::vector<std::string>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return timeWord(a) < timeWord(b);
    });
}

std::vector<std::string> KavriLogFile::linesOfOther(const std::filesystem::path& folder,
                                                    const std::string& program, double keepFor,
                                                    const std::function<Clock::time_point()>& now) {
    // A temporary instance used only for reading. Its constructor checks the program name, and
    // since write is never called, open never runs, so the reader creates and deletes nothing.
    KavriLogFile reader(folder, program, defaultCapBytes, keepFor, {}, {}, now);
    std::vector<std::string> shown;
    for (const auto& line : reader.lines()) shown.push_back(showingProgram(line, program));
    return shown;
}

std::vector<std::string> KavriLogFile::everyProgramsLines() {
    std::vector<std::string> others;
    for (const auto& program : programs(folder_)) {
        // The program's own files are skipped here and read through lines() under its own lock.
        if (program == program_) continue;
        const auto theirs = linesOfOther(folder_, program, keepFor_, now_);
        others.insert(others.end(), theirs.begin(), theirs.end());
    }
    std::vector<std::string> all = lines();
    all.insert(all.end(), others.begin(), others.end());
    byTime(all);
    return all;
}

std::vector<std::string> KavriLogFile::everyProgramsLines(
    const std::vector<std::filesystem::path>& folders, double keepFor,
    const std::function<Clock::time_point()>& now) {
    // This static form tags every program found in each folder, since it has no program of its own
    // to skip.
    std::vector<std::string> all;
    for (const auto& folder : folders) {
        for (const auto& program : programs(folder)) {
            const auto theirs = linesOfOther(folder, program, keepFor, now);
            all.insert(all.end(), theirs.begin(), theirs.end());
        }
    }
    byTime(all);
    return all;
}

void KavriLogFile::removeFiles(const std::vector<std::string>& programs,
                               const std::filesystem::path& folder) {
    // Failed unlinks are ignored, so a missing file does not stop the rest.
    for (const auto& program : programs) {
        ::unlink(file(folder, program).c_str());
        ::unlink((folder / (program + std::string(olderSuffix))).c_str());
    }
}

void KavriLogFile::forget() {
    RecursiveMutexLock guard(lock_);
    closeHandle();
    size_ = 0;
    auto names = programs(folder_);
    // The handle is closed first, so the next write creates a fresh file. The program's own name
    // is added even when no file of it was found.
    if (std::find(names.begin(), names.end(), program_) == names.end()) names.push_back(program_);
    std::sort(names.begin(), names.end());
    removeFiles(names, folder_);
}

void KavriLogFile::forgetEveryProgram(const std::vector<std::filesystem::path>& folders) {
    // Unlike forget, this touches no open handle; it only deletes the files of every program found
    // in each folder.
    for (const auto& folder : folders) removeFiles(programs(folder), folder);
}

}  // namespace kavri
