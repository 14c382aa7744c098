#include "inference/runtime/RuntimeChildren.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <system_error>

#include "logging/KavriLog.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/ParentWatch.hpp"
#include "platform/system/ProcessHandle.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// Far more than any number of engine programs at once can fill.
constexpr std::size_t pidFileByteLimit = 1 << 20;
constexpr auto endWait = std::chrono::seconds(2);

std::string ownProcessName() {
    std::error_code failure;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (!failure && !executable.filename().empty()) return executable.filename().native();
    return program_invocation_short_name;
}

// Ends one leftover when its pid still runs the recorded program; true when it did.
bool endLeftover(const RuntimeChildren::Line& line) {
    const auto process = ProcessHandle::open(line.pid);
    if (!process || process->executablePath() != line.path) return false;
    process->signal(SIGTERM);
    if (!process->waitForEnd(endWait)) process->signal(SIGKILL);
    return true;
}

}  // namespace

RuntimeChildren& RuntimeChildren::shared() {
    static RuntimeChildren record(OwnerOnlyFolder::runtimePath() /
                                  ("kavri-runtime-children-" + ownProcessName() + ".txt"));
    return record;
}

RuntimeChildren::RuntimeChildren(std::filesystem::path file) : file_(std::move(file)) {}

std::vector<ProcessID> RuntimeChildren::pids() const {
    const MutexLock guard(lock_);
    std::vector<ProcessID> pids;
    pids.reserve(running_.size());
    for (const auto& entry : running_) pids.push_back(entry.first);
    return pids;
}

void RuntimeChildren::add(ProcessID pid, const std::filesystem::path& program) {
    std::error_code failure;
    auto resolved = std::filesystem::canonical(program, failure);
    if (failure) resolved = program;
    const MutexLock guard(lock_);
    running_.insert_or_assign(pid, resolved.native());
    save();
}

void RuntimeChildren::remove(ProcessID pid) {
    const MutexLock guard(lock_);
    running_.erase(pid);
    save();
}

int RuntimeChildren::endLeftovers() {
    int ended = 0;
    if (const auto text = readOwnFile()) {
        for (const auto& line : parseText(*text)) {
            if (endLeftover(line)) ++ended;
        }
    }
    {
        const MutexLock guard(lock_);
        running_.clear();
        save();
    }
    if (ended > 0) {
        KavriLog::warning("inference", std::to_string(ended) +
                                           " runtime runs left by an earlier start are ended");
    }
    return ended;
}

std::string RuntimeChildren::fileText(const std::map<ProcessID, std::string>& running) {
    std::string text;
    for (const auto& [pid, path] : running) {
        if (!text.empty()) text += '\n';
        text.append(std::to_string(pid)).append(" ").append(path);
    }
    return text;
}

std::optional<RuntimeChildren::Line> RuntimeChildren::parseLine(std::string_view line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const auto blank = line.find(' ', start);
    if (blank == std::string_view::npos) return std::nullopt;
    const auto pid = ParentWatch::pidFromText(line.substr(start, blank - start));
    if (!pid) return std::nullopt;
    return Line{*pid, std::string(line.substr(blank + 1))};
}

std::vector<RuntimeChildren::Line> RuntimeChildren::parseText(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            if (auto line = parseLine(text.substr(start, end - start))) {
                lines.push_back(std::move(*line));
            }
        }
        start = end + 1;
    }
    return lines;
}

// Not flushed to disk: the record only serves a restart after this program crashed, and the
// kernel keeps what was written through such a crash; a crash of the system ends the programs
// it names as well (and empties the runtime folder), so a flush would only slow every run.
void RuntimeChildren::save() {
    try {
        OwnerOnlyFolder::requireRuntime(file_.parent_path());
        AtomicFileWriter::replaceUnflushed(file_, fileText(running_));
    } catch (const std::exception&) {
        // The record in memory stays right; only the next start's clean-up is affected.
    }
}

// The pid file when it is a regular file of this user with mode 0600; another account could
// otherwise pick processes of ours to end.
std::optional<std::string> RuntimeChildren::readOwnFile() const {
    struct stat info {};
    if (::lstat(file_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
        return std::nullopt;
    }
    return WholeFile::read(file_, pidFileByteLimit, WholeFile::Longer::refuse,
                           WholeFile::FinalLink::refuse);
}

}  // namespace kavri
