#pragma once
// The engine programs this service program started and has not yet seen end, in memory and in
// a small pid file, so that the next start of the same service program can end what a crash
// left running (endLeftovers), and the busy probe can tell the engines' processor time from
// other work (pids).
//
// The pid file holds one line per program: the pid in decimal, one blank, the program's full
// path with links resolved (which may hold blanks); lines are separated by a line feed, the
// last has none, and an empty record is an empty file. It is replaced whole (0600, atomically,
// not flushed to disk) on every change; a failed write is ignored.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/host/CompanionHostPrimitives.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class RuntimeChildren {
  public:
    // One line of the pid file.
    struct Line {
        ProcessID pid = 0;
        std::string path;
        bool operator==(const Line&) const = default;
    };

    // The process-wide record, made on first use: its file is
    // "kavri-runtime-children-" + this program's executable name + ".txt" in the per-user
    // runtime folder; it starts empty. Any thread.
    static RuntimeChildren& shared();

    // A record over file, empty (the file is not read).
    explicit RuntimeChildren(std::filesystem::path file);
    RuntimeChildren(const RuntimeChildren&) = delete;
    RuntimeChildren& operator=(const RuntimeChildren&) = delete;

    const std::filesystem::path& file() const noexcept { return file_; }

    // The pids of the running programs, in ascending order. Any thread.
    std::vector<ProcessID> pids() const;
    // Records a started program (its path with links resolved) and saves. Any thread.
    void add(ProcessID pid, const std::filesystem::path& program);
    // Forgets a program the runner saw end or ended, and saves. Any thread.
    void remove(ProcessID pid);

    // Ends the programs an earlier start left running: every line of the pid file whose pid
    // still runs the recorded program is asked to end (SIGTERM) and forced (SIGKILL) when it
    // still runs after about 2 s; a pid that now runs another program is left alone. The pid
    // is held by a pidfd from before the comparison to the last signal. A pid file that is a
    // link, not this user's or not 0600 is ignored. Then the record is emptied and saved (also
    // dropping entries added meanwhile: call it at start, before any engine runs). Answers how
    // many programs were ended; logs a warning ("inference") when any was. Never throws but for
    // lack of memory. Any thread; blocks up to about 2 s per leftover.
    int endLeftovers();

    // The pid file's text for running.
    static std::string fileText(const std::map<ProcessID, std::string>& running);
    // One pid file line: the pid (digits only, at least 2, fitting 32 bits; blanks before it
    // passed over), a blank, then the path up to the end of the line; none otherwise.
    static std::optional<Line> parseLine(std::string_view line);
    // The lines of a pid file's text, empty and malformed lines left out.
    static std::vector<Line> parseText(std::string_view text);

  private:
    void save() REQUIRES(lock_);
    std::optional<std::string> readOwnFile() const;

    const std::filesystem::path file_;
    mutable Mutex lock_;
    std::map<ProcessID, std::string> running_ GUARDED_BY(lock_);
};

}  // namespace kavri
