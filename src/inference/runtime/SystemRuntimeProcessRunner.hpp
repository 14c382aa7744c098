#pragma once
// The runner of every local engine program. It starts the program through a process starter,
// keeps it in the pid record while it runs, lets it write standard output and error to files in
// the workspace (never a pipe, so a slow line action never holds the program up) and hands each
// finished line to the caller's actions while it runs; it follows the job's token: a pause
// suspends the program (and moves the deadline), a pause longer than heldUnload ends it and
// starts it again when the job resumes, a cancel or the deadline asks it to end and forces it
// 2 s later. A finished run is returned whole and, with a capture folder, captured.
//
// The end of the program is noticed at once (a semaphore the starter's ended action raises), a
// cancel within about 0.1 s, the deadline when it comes; the run otherwise looks at its files
// every 0.5 s. Holds no mutable state: several runs may go on at once on different threads.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "inference/runtime/RuntimeProcessStarting.hpp"

namespace kavri {

class SystemRuntimeProcessRunner final : public RuntimeProcessRunning {
  public:
    using CaptureRevision =
        std::function<std::optional<std::string>(const std::filesystem::path& executable)>;

    // The folder named by KAVRI_CAPTURE_OUTPUT_DIR when that variable is present (whatever its
    // text); none otherwise. Reads the environment.
    static std::optional<std::filesystem::path> captureDirectoryFromEnvironment();

    // children: the pid record (kept by reference, must outlive the runner); deviceEnvironment is
    // laid over the starter's environment; captureRevision defaults to ProgramCapture::revision;
    // heldUnload: the seconds a suspended program may stay held before it is ended;
    // workspaceRoot: none for the private workspace root (RuntimeWorkspaces::privateRoot).
    SystemRuntimeProcessRunner(
        RuntimeChildren& children, std::optional<std::filesystem::path> shaderCache,
        std::shared_ptr<const RuntimeProcessStarting> starter,
        std::optional<std::filesystem::path> workspaceRoot,
        RuntimeEnvironment deviceEnvironment = {},
        std::optional<std::filesystem::path> captureDirectory = captureDirectoryFromEnvironment(),
        CaptureRevision captureRevision = {},
        double heldUnload = EngineResidency::heldRunUnloadSeconds);

    // Throws: the starter's environment or start failure; SystemError when an output file
    // cannot be made, read, emptied or reopened; PrivateBetaOperationError::invalidValue when
    // the job is cancelled before the start, when it is cancelled or the deadline passes while
    // the program runs (the program is ended first), or when standard output exceeds
    // RuntimeProcessOutcome::standardOutputLimit; CancellationError when the job is cancelled
    // while its program is unloaded after a long pause. A capture that cannot be written is
    // logged ("runtime") and the outcome returned. The program's pid record entry is gone
    // before run returns or throws.
    RuntimeProcessOutcome run(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& workspace,
                              const std::shared_ptr<TranscriptionCancellation>& cancellation,
                              double limit, const LineAction& standardErrorLine,
                              const LineAction& standardOutputLine) override;
    using RuntimeProcessRunning::run;

    std::filesystem::path workspaceRoot() const override;
    std::string programOutput(std::string bytes) const override;

  private:
    RuntimeChildren& children_;
    std::optional<std::filesystem::path> shaderCache_;
    std::shared_ptr<const RuntimeProcessStarting> starter_;
    std::optional<std::filesystem::path> workspaceRoot_;
    RuntimeEnvironment deviceEnvironment_;
    std::optional<std::filesystem::path> captureDirectory_;
    CaptureRevision captureRevision_;
    double heldUnload_;
};

}  // namespace kavri
