#include "channels/desktop/RunnerSaveDialog.hpp"

#include <exception>
#include <unordered_map>
#include <utility>

#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// The save requests that reached a runner and await its answer, by the token passed as context.
// Tokens start at 1 and are never reused, so a stale or forged context finds nothing.
class PendingSaves {
  public:
    static PendingSaves& shared() {
        static PendingSaves* const pending = new PendingSaves();  // lives to the end of the process
        return *pending;
    }

    void* add(RunnerSaveDialog::Completion completion) {
        MutexLock guard(lock_);
        const std::uintptr_t token = ++lastToken_;
        waiting_.emplace(token, std::move(completion));
        return reinterpret_cast<void*>(token);
    }

    // The completion of token, taken out of the table; none when the token is not pending.
    std::optional<RunnerSaveDialog::Completion> take(void* context) {
        MutexLock guard(lock_);
        const auto found = waiting_.find(reinterpret_cast<std::uintptr_t>(context));
        if (found == waiting_.end()) return std::nullopt;
        auto completion = std::move(found->second);
        waiting_.erase(found);
        return completion;
    }

  private:
    Mutex lock_;
    std::uintptr_t lastToken_ GUARDED_BY(lock_) = 0;
    std::unordered_map<std::uintptr_t, RunnerSaveDialog::Completion> waiting_ GUARDED_BY(lock_);
};

}  // namespace

void RunnerSaveDialog::attach(RunnerSaveRequestCallback callback) {
    MutexLock guard(lock_);
    save_ = callback;
}

void RunnerSaveDialog::choose(const std::string& suggestedName, Completion completion) {
    RunnerSaveRequestCallback save = nullptr;
    {
        MutexLock guard(lock_);
        save = save_;
    }
    if (save == nullptr) {
        completion(std::nullopt);
        return;
    }
    // Registered before the call: the runner may answer before the callback returns.
    void* context = PendingSaves::shared().add(std::move(completion));
    save(suggestedName.c_str(), context, &RunnerSaveDialog::answered);
}

void RunnerSaveDialog::answered(void* context, const char* path) noexcept {
    if (context == nullptr) {
        KavriLog::warning("runner", "save answer without a request ignored");
        return;
    }
    try {
        auto completion = PendingSaves::shared().take(context);
        if (!completion) {
            KavriLog::warning("runner", "save answer for no pending request ignored");
            return;
        }
        (*completion)(path ? std::optional<std::filesystem::path>(path) : std::nullopt);
    } catch (const std::exception& error) {
        KavriLog::error("runner", "save answer not delivered", error);
    }
}

}  // namespace kavri
