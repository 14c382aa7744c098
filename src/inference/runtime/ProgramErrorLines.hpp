#pragma once
// Collects the recognisable error lines an engine program writes to its standard error (the
// messages of the system's own sherpa-onnx programs and the error and fatal lines of the ONNX
// Runtime log) and logs them with the exit status when the program ends with a non-zero status.
// One collector serves one program run. Not locked: hear is called from the runner's
// standard-error line action, one line at a time, and log only after the program has ended.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/RuntimeProcessRunning.hpp"

namespace kavri {

class ProgramErrorLines {
  public:
    // How many error lines are kept (the last ones) and how many user-perceived characters of
    // each.
    static constexpr std::size_t kept = 5;
    static constexpr std::size_t longest = 300;

    // The line without its terminal colour sequences (ESC "[" digits and semicolons "m"), cut
    // to its first `longest` user-perceived characters, when it is an error line; else none.
    static std::optional<std::string> errorLine(std::string_view line);

    // Keeps the line (without its line end) when it is an error line.
    void hear(std::string_view line);
    // Logs one warning in area "inference" when the outcome's status is not 0 (whatever
    // crashed says), naming the label, the status and the kept lines.
    void log(std::string_view label, const RuntimeProcessOutcome& outcome) const;

    // The kept error lines, oldest first.
    const std::vector<std::string>& lines() const noexcept { return lines_; }

  private:
    std::vector<std::string> lines_;
};

}  // namespace kavri
