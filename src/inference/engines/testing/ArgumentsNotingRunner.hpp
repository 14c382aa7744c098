#pragma once
// For the tests of engines on real programs: a runner that hands every run to another runner
// and notes each command line first. Test-only; one test thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inference/runtime/RuntimeProcessRunning.hpp"

namespace kavri::testing {

struct ArgumentsNotingRunner final : RuntimeProcessRunning {
    std::shared_ptr<RuntimeProcessRunning> inner;
    std::vector<std::vector<std::string>> calls;

    explicit ArgumentsNotingRunner(std::shared_ptr<RuntimeProcessRunning> runner)
        : inner(std::move(runner)) {}
    RuntimeProcessOutcome run(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& workspace,
                              const std::shared_ptr<TranscriptionCancellation>& cancellation,
                              double limit, const LineAction& standardErrorLine,
                              const LineAction& standardOutputLine) override {
        calls.push_back(arguments);
        return inner->run(executable, arguments, workspace, cancellation, limit, standardErrorLine,
                          standardOutputLine);
    }
    std::filesystem::path workspaceRoot() const override { return inner->workspaceRoot(); }
};

}  // namespace kavri::testing
