#pragma once
// The one contract through which every local engine program is run, the records that pass
// through it, and the run limits engines pass. An engine locates its program, makes a
// workspace, writes its inputs there, runs the program, parses what it wrote (standard output
// after programOutput, and the workspace) and removes the workspace.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

class TranscriptionCancellation;

// What a finished run hands back to the engine.
struct RuntimeProcessOutcome {
    static constexpr std::size_t standardOutputLimit = 16'777'216;

    // The exit code, or the number of the signal that ended the program.
    std::int32_t status = 0;
    // Everything the program wrote to standard output (at most standardOutputLimit bytes).
    std::string standardOutput;
    // The program ended on a fault.
    bool crashed = false;

    bool operator==(const RuntimeProcessOutcome&) const = default;
};

// One program start, as the runner hands it to a process starter.
struct RuntimeProcessRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // The program's complete environment: nothing is inherited.
    std::map<std::string, std::string> environment;
    // The working folder (the workspace).
    std::filesystem::path directory;
    // Writable descriptors for the program's standard output and error, borrowed: the caller
    // keeps them open until start returns.
    int standardOutput = -1;
    int standardError = -1;
    // The file behind standardOutput.
    std::filesystem::path standardOutputFile;
    // The file behind standardError; none when it goes to the null device.
    std::optional<std::filesystem::path> standardErrorFile;
};

// The limits, in seconds, engines pass to run.
struct RuntimeRunLimits {
    // Half an hour: the language identifier and both runs of the notes writer.
    static constexpr double runLimit = 1800;
    // Half the audio's duration, never less than runLimit.
    static double forDuration(std::int64_t durationMilliseconds) noexcept;
};

struct EngineResidency {
    // The usual time a suspended program may stay held before the runner ends it.
    static constexpr double heldRunUnloadSeconds = 60;
};

class RuntimeProcessRunning {
  public:
    using LineAction = std::function<void(const std::string& line)>;

    virtual ~RuntimeProcessRunning() = default;

    // Runs the program in workspace until it ends, is stopped or fails; blocks the calling
    // thread. limit is in seconds. Line actions are called on the calling thread, never
    // concurrently, each stream's lines in the order written. A non-zero exit status is no
    // failure: it is returned in the outcome. Throws when the run fails.
    virtual RuntimeProcessOutcome run(
        const std::filesystem::path& executable, const std::vector<std::string>& arguments,
        const std::filesystem::path& workspace,
        const std::shared_ptr<TranscriptionCancellation>& cancellation, double limit,
        const LineAction& standardErrorLine, const LineAction& standardOutputLine) = 0;
    // The same run without a standard-output action.
    RuntimeProcessOutcome run(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& workspace,
                              const std::shared_ptr<TranscriptionCancellation>& cancellation,
                              double limit, const LineAction& standardErrorLine);

    // The folder under which workspaces are made; unless an implementation gives its own, the
    // private workspace root (RuntimeWorkspaces::privateRoot). Throws SystemError when that
    // cannot be found.
    virtual std::filesystem::path workspaceRoot() const;
    // The platform's transformation of a program's standard output; unchanged unless an
    // implementation gives its own.
    virtual std::string programOutput(std::string bytes) const;

    // Makes the workspace of one run under workspaceRoot (see RuntimeWorkspaces) and answers
    // its folder; the caller removes it. Throws on failure. Any thread.
    std::filesystem::path makeWorkspace(std::string_view stage) const;
};

}  // namespace kavri
