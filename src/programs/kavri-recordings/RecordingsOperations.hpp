#pragma once
// The recordings program's handler of the operations channel. Every job and every key removal
// runs on one serial worker thread, in the order they came: a job holds its stored operation,
// loads its trust, and the processor (with the recordings hooks) seals its answer. The phone's
// stop marks the job's cancellation (a job not yet begun then ends "cancelled"; a running fetch
// stops between chunks); its withdrawal takes back only a job that has not begun (true; it ends
// "cancelled") and leaves a running one alone (false); pause and resume are not offered (false).
// The name of an arriving copy is opened at once and kept for its copy job.
//
// Thread use: the channel's calls come on the relay reader thread and return at once; replies
// and completions come from the worker. No operation throws. The destructor ends the worker
// after the job it runs; jobs still waiting are answered with no result.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/jobs/JobStart.hpp"
#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "channels/relay/DesktopOperationHandling.hpp"
#include "inference/service/DesktopInferenceJobs.hpp"

namespace kavri {

class RecordingsOperations final : public DesktopOperationHandling {
  public:
    using Credentials = DesktopInferenceJobs::Credentials;
    // Each may throw; the job then fails with the error.
    using CredentialsSource = std::function<Credentials()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // sealedJobs: the operation store's root; state: the "State" folder. hooks: the processor's
    // hooks. removeKey: asks the cloud program to remove the inherited OpenRouter key (true when
    // gone); called on the worker.
    RecordingsOperations(
        std::filesystem::path sealedJobs, std::filesystem::path state,
        CredentialsSource credentials, PrivateBetaOperationHooks hooks,
        std::function<bool()> removeKey,
        Clock now = [] { return std::chrono::system_clock::now(); });
    ~RecordingsOperations() override;
    RecordingsOperations(const RecordingsOperations&) = delete;
    RecordingsOperations& operator=(const RecordingsOperations&) = delete;

    void process(const Bytes& descriptor, Progress progress, Reply reply) override;
    bool cancel(const std::string& requestID) override;
    bool pause(const std::string& requestID) override;
    bool resume(const std::string& requestID) override;
    bool withdraw(const std::string& requestID) override;
    void removeInheritedOpenRouterKey(Completion completion) override;
    // This program keeps no pairing state: false at once.
    void forgetPairedPhone(Completion completion) override;
    void nameArrivingCopy(const PrivateBetaSealedCopyName& name) override;

    // The opened name of the copy the worker runs now, when one arrived. Worker thread only.
    std::optional<std::string> runningCopyName() const;

  private:
    struct Job;

    void enqueue(std::function<void()> task);
    void work();
    void run(const std::shared_ptr<Job>& job);
    std::string answer(const Job& job);
    bool markCancelled(const std::string& requestID);

    const std::filesystem::path sealedJobs_;
    const std::filesystem::path state_;
    const CredentialsSource credentials_;
    const PrivateBetaOperationHooks hooks_;
    const std::function<bool()> removeKey_;
    const Clock now_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::map<std::string, std::shared_ptr<Job>> running_;  // the jobs waiting or running
    std::map<std::string, std::string> names_;
    std::optional<std::string> runningCopy_;
    std::thread worker_;
};

}  // namespace kavri
