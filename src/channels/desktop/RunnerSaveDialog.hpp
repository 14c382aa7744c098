#pragma once
// The runner's save panel, offered through the plain C surface: the runner attaches a callback
// that shows the panel, and choose asks it for a place. Each request that reaches the runner
// gets a context token, kept in one process-wide table of pending requests until its answer;
// an answer with an unknown token, or a second answer, is logged and ignored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/system/Mutex.hpp"

namespace kavri {

extern "C" {
// The runner's answer: the context it was given, and the chosen path (null when cancelled).
typedef void (*RunnerSaveAnswerCallback)(void* context, const char* path);
// Shows the runner's save panel for a suggested file name; the runner must call answered once,
// with context, from any thread and at any later time.
typedef void (*RunnerSaveRequestCallback)(const char* suggestedName, void* context,
                                          RunnerSaveAnswerCallback answered);
}

class RunnerSaveDialog {
  public:
    // Takes the chosen file's path, or none when the person cancelled or no panel is attached.
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;

    RunnerSaveDialog() = default;

    // Uses callback for later requests; pending ones stay pending. Any thread.
    void attach(RunnerSaveRequestCallback callback);

    // Asks the attached panel for a place; completion runs on the thread that answers (at once
    // with none when no panel is attached). Any thread; no lock is held while the panel runs.
    void choose(const std::string& suggestedName, Completion completion);

    // The answer callback given to the runner: completes the request of context with the path
    // (none for a null path). Ignores, with a warning, a null context, an unknown one and a
    // second answer. Never throws.
    static void answered(void* context, const char* path) noexcept;

  private:
    Mutex lock_;
    RunnerSaveRequestCallback save_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace kavri
