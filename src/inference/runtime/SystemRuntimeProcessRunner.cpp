/*
 * Runs one external program for a caller. Its standard output, and its standard error when the
 * caller wants those lines, go to files in the workspace, which the runner tails while waiting in
 * short cycles on the program's end signal. ProgramRunState holds one call's files, process and
 * clocks. Each cycle it checks cancellation, the time limit and pauses; it suspends a paused
 * program, and ends and restarts it once a pause outlasts heldUnload seconds. Afterwards the whole
 * standard output is read back under a size cap and, when a capture directory is set, written out
 * with the run's details.
 */
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/runtime/ProgramCapture.hpp"
#include "inference/runtime/RuntimeOutputLines.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Each wait ends within half a second, so new output lines and changes to pause, cancel and
// deadline are looked at at least that often.
constexpr auto cycleLength = std::chrono::milliseconds(500);
// awaitEnd waits this long for a requested end, and as long again after forcing one.
constexpr auto endWait = std::chrono::seconds(2);
constexpr std::size_t readChunk = 65'536;

// time + span, held at the clock's last point instead of overflowing.
Clock::time_point later(Clock::time_point time, nanoseconds span) {
    // room is the distance left to the clock's last point; a span at least that long, such as
    // nanoseconds::max() for an unlimited run, gives max.
    const auto room = Clock::time_point::max() - time;
    return span >= room ? Clock::time_point::max() : time + span;
}

// Seconds as nanoseconds, capped at the largest signed 64-bit count (NaN and negatives are 0).
nanoseconds secondsToNanoseconds(double seconds) {
    // 1.5 s gives 1'500'000'000 ns. !(count > 0) also catches NaN; 9.2e18 stays below 2^63 (about
    // 9.22e18), so the cast cannot overflow, and infinity lands on max.
    const double count = seconds * 1e9;
    if (!(count > 0)) return nanoseconds(0);
    if (count >= 9.2e18) return nanoseconds::max();
    return nanoseconds(static_cast<std::int64_t>(count));
}

FileDescriptor openOrThrow(const std::filesystem::path& file, int flags, const char* attempt) {
    // O_CLOEXEC closes the descriptor in programs started by exec; 0600 applies only when the file
    // is created.
    auto descriptor = FileDescriptor::open(file, flags | O_CLOEXEC, 0600);
    if (!descriptor) SystemError::throwLast(attempt);
    return descriptor;
}

// One output stream the program writes to a workspace file: the writing descriptor handed to
// the program and, when the caller wants its lines, a reader at a kept offset and its line
// state.
struct OutputStream {
    std::filesystem::path file;
    std::size_t longest = 0;
    RuntimeProcessRunning::LineAction action;
    FileDescriptor writer;
    FileDescriptor reader;
    // Where the next pread starts; pread leaves the descriptor's own position alone.
    off_t offset = 0;
    std::optional<RuntimeOutputLines> lines;
    // Line counts kept across a restart; empty marks the restart in them.
    LinesOnce counts;

    void create(const char* attempt) {
        // O_TRUNC drops what an earlier run left in the file; the reader is opened as its own file
        // and read by offset.
        writer = openOrThrow(file, O_WRONLY | O_CREAT | O_TRUNC, attempt);
        openReader(attempt);
    }

    void openReader(const char* attempt) {
        reader.reset();
        lines.reset();
        offset = 0;
        // Without a line action no reader is opened and readNew does nothing.
        if (!action) return;
        reader = openOrThrow(file, O_RDONLY, attempt);
        lines.emplace(longest);
    }

    // Feeds every byte appended since the last read; a failed read is left for a later one.
    void readNew() {
        if (!lines) return;
        std::string buffer(readChunk, '\0');
        for (;;) {
            const ssize_t got = ::pread(reader.get(), buffer.data(), buffer.size(), offset);
            // An interrupted read is tried again. An error or end of file ends this round, and
            // bytes appended later are picked up next cycle from the same offset.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            offset += got;
            lines->feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), counts,
                        action);
        }
    }

    void finishLine() {
        if (lines) lines->finish(counts, action);
    }

    // Empties the file for a restarted program and reads it from its start again.
    void empty(const char* attempt) {
        // ftruncate keeps the writer's position, so lseek moves it back to 0 as well; lseek
        // answers the new offset, 0 on success.
        if (::ftruncate(writer.get(), 0) != 0 || ::lseek(writer.get(), 0, SEEK_SET) != 0) {
            SystemError::throwLast(attempt);
        }
        // A fresh reader from offset 0 and fresh line state keep the ended program's lines from
        // being mixed in.
        openReader(attempt);
        counts.restarted();
    }
};

// The whole standard output, its size checked before anything is read.
std::string readWholeOutput(const std::filesystem::path& file) {
    const auto descriptor = openOrThrow(file, O_RDONLY, "open the standard output file");
    struct stat info {};
    if (::fstat(descriptor.get(), &info) != 0) {
        SystemError::throwLast("read the standard output file");
    }
    constexpr auto limit = RuntimeProcessOutcome::standardOutputLimit;
    // The size is checked before the buffer is made, so an oversized file throws without the
    // allocation.
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        throw PrivateBetaOperationError::invalidValue();
    }
    // One byte past the limit shows a file that grew after the size was taken.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t have = 0;
    // Example: with a size equal to the limit, the buffer holds limit + 1 bytes. A file that grew
    // meanwhile fills that byte, have passes the limit, and the check below throws.
    while (have < bytes.size() && have <= limit) {
        const ssize_t got = ::pread(descriptor.get(), bytes.data() + have, bytes.size() - have,
                                    static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) SystemError::throwLast("read the standard output file");
        // End of file; a file that shrank since fstat simply ends shorter.
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (have > limit) throw PrivateBetaOperationError::invalidValue();
    bytes.resize(have);
    return bytes;
}

// One call of run: its files, its program and its clocks. The destructor is the clean-up of
// every exit after a launch.
class ProgramRunState {
  public:
    ProgramRunState(RuntimeChildren& children, const RuntimeProcessStarting& starter,
                    std::filesystem::path executable, std::vector<std::string> arguments,
                    std::filesystem::path workspace, double heldUnload)
        : children_(children),
          starter_(starter),
          executable_(std::move(executable)),
          arguments_(std::move(arguments)),
          workspace_(std::move(workspace)),
          name_(executable_.filename().string()),
          heldUnload_(heldUnload) {}

    ~ProgramRunState() {
        // A suspended program is resumed first so it is not left stopped, and its pid is dropped
        // from children before the handle goes.
        if (process_ && suspended_) process_->resume();
        forget();
        // A program still running (a line action threw) is ended with its handle.
        process_.reset();
    }

    ProgramRunState(const ProgramRunState&) = delete;
    ProgramRunState& operator=(const ProgramRunState&) = delete;

    OutputStream output;
    OutputStream error;
    RuntimeEnvironment environment;
    FileDescriptor nullError;

    void launch() {
        // Each launch gets a new signal. The end callback holds its own signal, so the end of a
        // program stopped by holdUnload cannot wake the cycle of its replacement.
        signal_ = std::make_shared<CountingSignal>();
        RuntimeProcessRequest request;
        request.executable = executable_;
        request.arguments = arguments_;
        request.environment = environment;
        request.directory = workspace_;
        request.standardOutput = output.writer.get();
        // Without an error action, standard error goes to the null device that run opened.
        request.standardError = error.writer ? error.writer.get() : nullError.get();
        request.standardOutputFile = output.file;
        if (error.writer) request.standardErrorFile = error.file;
        process_ = starter_.start(request, [signal = signal_] { signal->release(); });
        // children_ knows the pid until forget; recorded_ limits that to once per launch.
        children_.add(process_->processIdentifier(), executable_);
        recorded_ = true;
        suspended_ = false;
    }

    // Cycles until the program ends (answering true) or must be stopped (false).
    bool cycle(TranscriptionCancellation& token, nanoseconds limit) {
        // The deadline starts at each call; pauses push it later in endPause.
        deadline_ = later(Clock::now(), limit);
        for (;;) {
            const auto now = Clock::now();
            const auto cycleEnd =
                pauseStart_ ? now + cycleLength : std::min(now + cycleLength, deadline_);
            const bool ended = token.wait(*signal_, cycleEnd);
            // Both files are read every cycle, the last one included, so no line written before
            // the end is lost.
            error.readNew();
            output.readNew();
            if (ended) {
                output.finishLine();
                return true;
            }
            // A cancel during a pause wins: the pause branch is skipped and the run stops below.
            if (token.isPaused() && !token.isCancelled()) {
                if (!pauseStart_) beginPause();
                // Only a program that really was suspended is ended after heldUnload seconds; one
                // that could not be suspended runs on.
                if (suspended_ &&
                    Clock::now() >= later(*pauseStart_, secondsToNanoseconds(heldUnload_))) {
                    holdUnload(token, limit);
                }
                continue;
            }
            if (pauseStart_) endPause();
            if (token.isCancelled() || Clock::now() >= deadline_) return false;
        }
    }

    void stop() {
        // The caller throws after this; the destructor then drops the pid and the handle.
        process_->terminate();
        awaitEnd();
    }

    RuntimeProcessOutcome finish(Clock::time_point started) {
        const auto status = process_->terminationStatus();
        const bool faulted = process_->faulted();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        KavriLog::debug("runtime", name_ + " ended " +
                                       (faulted ? "on a fault, code " + std::to_string(status) + ","
                                                : "with code " + std::to_string(status)) +
                                       " after " + std::to_string(elapsed.count()) + " ms");
        // Standard output is read back whole from its file, not through the line reader, under the
        // size cap of readWholeOutput.
        return RuntimeProcessOutcome{status, readWholeOutput(output.file), faulted};
    }

  private:
    void forget() {
        if (!recorded_) return;
        children_.remove(process_->processIdentifier());
        recorded_ = false;
    }

    // Waits for the end, forcing it when a request to end is not heard within 2 s.
    void awaitEnd() {
        if (signal_->tryAcquireFor(endWait)) return;
        // forceEnd follows only when no end was signalled within 2 s; the second wait's result is
        // not looked at, so at most about 4 s pass.
        process_->forceEnd();
        (void)signal_->tryAcquireFor(endWait);
    }

    void beginPause() {
        pauseStart_ = Clock::now();
        // suspend may fail; the program is then only held and keeps running until its end.
        suspended_ = process_->suspend();
        KavriLog::info("runtime", name_ + (suspended_ ? " paused" : " held; it runs to its end"));
    }

    void endPause() {
        if (suspended_) process_->resume();
        // Example: 10 s before the deadline a 60 s pause begins; after it, the deadline lies 10 s
        // ahead again.
        const auto paused = std::chrono::duration_cast<nanoseconds>(Clock::now() - *pauseStart_);
        deadline_ = later(deadline_, paused);
        KavriLog::info("runtime", name_ + " resumed");
        pauseStart_.reset();
        suspended_ = false;
    }

    void holdUnload(TranscriptionCancellation& token, nanoseconds limit) {
        // A suspended program is resumed before it is asked to end.
        process_->resume();
        suspended_ = false;
        process_->terminate();
        awaitEnd();
        forget();
        KavriLog::info("runtime", name_ + " held past " +
                                      std::to_string(static_cast<std::int64_t>(heldUnload_)) +
                                      " s: its process ended");
        // The restart waits until the pause is over; a cancel during it throws CancellationError
        // instead of starting again.
        token.waitWhilePaused();
        if (token.isCancelled()) throw CancellationError();
        // Both files are emptied so the restarted program's output stands alone.
        output.empty("empty the standard output file");
        if (error.writer) error.empty("empty the standard error file");
        // The restarted program gets the whole time limit again.
        deadline_ = later(Clock::now(), limit);
        pauseStart_.reset();
        launch();
        KavriLog::info("runtime", name_ + " started again after the hold");
    }

    RuntimeChildren& children_;
    const RuntimeProcessStarting& starter_;
    const std::filesystem::path executable_;
    const std::vector<std::string> arguments_;
    const std::filesystem::path workspace_;
    const std::string name_;
    const double heldUnload_;
    std::shared_ptr<CountingSignal> signal_;
    std::unique_ptr<RuntimeStartedProcess> process_;
    bool recorded_ = false;
    bool suspended_ = false;
    std::optional<Clock::time_point> pauseStart_;
    Clock::time_point deadline_;
};

}  // namespace

std::optional<std::filesystem::path> SystemRuntimeProcessRunner::captureDirectoryFromEnvironment() {
    const char* folder = std::getenv("KAVRI_CAPTURE_OUTPUT_DIR");
    // Unset means no capture.
    if (folder == nullptr) return std::nullopt;
    return std::filesystem::path(folder);
}

SystemRuntimeProcessRunner::SystemRuntimeProcessRunner(
    RuntimeChildren& children, std::optional<std::filesystem::path> shaderCache,
    std::shared_ptr<const RuntimeProcessStarting> starter,
    std::optional<std::filesystem::path> workspaceRoot, RuntimeEnvironment deviceEnvironment,
    std::optional<std::filesystem::path> captureDirectory, CaptureRevision captureRevision,
    double heldUnload)
    : children_(children),
      shaderCache_(std::move(shaderCache)),
      starter_(std::move(starter)),
      workspaceRoot_(std::move(workspaceRoot)),
      deviceEnvironment_(std::move(deviceEnvironment)),
      captureDirectory_(std::move(captureDirectory)),
      captureRevision_(captureRevision ? std::move(captureRevision) : ProgramCapture::revision),
      heldUnload_(heldUnload) {}

std::filesystem::path SystemRuntimeProcessRunner::workspaceRoot() const {
    return workspaceRoot_ ? *workspaceRoot_ : RuntimeProcessRunning::workspaceRoot();
}

std::string SystemRuntimeProcessRunner::programOutput(std::string bytes) const {
    return starter_->programOutput(std::move(bytes));
}

RuntimeProcessOutcome SystemRuntimeProcessRunner::run(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::filesystem::path& workspace,
    const std::shared_ptr<TranscriptionCancellation>& cancellation, double limit,
    const LineAction& standardErrorLine, const LineAction& standardOutputLine) {
    // Without a caller token a fresh one is made, so the code below always has one to wait on.
    const auto token = cancellation ? cancellation : std::make_shared<TranscriptionCancellation>();
    ProgramRunState state(children_, *starter_, executable, arguments, workspace, heldUnload_);
    state.environment = starter_->environment(shaderCache_);
    // Device variables override starter variables of the same name.
    for (const auto& [name, value] : deviceEnvironment_) state.environment[name] = value;

    state.output.file = workspace / "stdout.txt";
    state.output.longest = RuntimeOutputLines::longestOutputLine;
    state.output.action = standardOutputLine;
    // The output file is made even without a line action, because finish reads it back.
    state.output.create("create the standard output file");
    if (standardErrorLine) {
        state.error.file = workspace / "stderr.txt";
        state.error.longest = RuntimeOutputLines::longestErrorLine;
        state.error.action = standardErrorLine;
        state.error.create("create the standard error file");
    }

    // A pause is waited out before anything starts; a cancel before launch throws
    // PrivateBetaOperationError::invalidValue, as a stopped run does.
    token->waitWhilePaused();
    if (token->isCancelled()) throw PrivateBetaOperationError::invalidValue();
    if (!standardErrorLine) state.nullError = starter_->nullDevice(true);

    state.launch();
    const auto started = Clock::now();
    // Cancelled or past its limit: the program is ended and the run throws.
    if (!state.cycle(*token, secondsToNanoseconds(limit))) {
        state.stop();
        throw PrivateBetaOperationError::invalidValue();
    }
    auto outcome = state.finish(started);
    // A failed capture is only logged; the outcome is still answered.
    if (captureDirectory_) {
        try {
            ProgramCapture::write(*captureDirectory_, executable, captureRevision_(executable),
                                  arguments, workspace, outcome);
        } catch (const std::exception& failure) {
            KavriLog::warning(
                "runtime",
                "the run of " + executable.filename().string() + " could not be captured", failure);
        }
    }
    return outcome;
}

}  // namespace kavri
