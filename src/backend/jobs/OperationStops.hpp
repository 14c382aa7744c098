#pragma once
// The phone's stop, withdraw, pause and resume requests for the jobs the inference program
// holds, kept under the request identifier so that a request that comes before the job runs is
// applied when it begins, and one that comes while it runs is applied to its token at once.
//
// One lock makes each operation atomic over the tables; any thread. stop, withdraw, pause and
// resume act on a token after releasing it, begin pauses the new token while holding it, and
// withdraw takes the start's own lock inside it (this object's lock first).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "backend/jobs/JobStart.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class OperationStops {
  public:
    using Token = std::shared_ptr<TranscriptionCancellation>;

    OperationStops() = default;
    OperationStops(const OperationStops&) = delete;
    OperationStops& operator=(const OperationStops&) = delete;

    // Registers the job without a token and with a new waiting start, in place of any earlier
    // entry of the identifier.
    void registerJob(const std::string& id);
    // The job's start; none for an unregistered identifier.
    std::shared_ptr<JobStart> start(const std::string& id) const;
    // Gives the job its run's token: false (and the job no longer registered) when the phone
    // stopped or withdrew it before it could begin; otherwise true, the token paused for the
    // person at once when the phone paused the job.
    bool begin(const std::string& id, Token cancellation);
    // Keeps a registered job without a token; its start, stop and pause marks stay.
    void suspend(const std::string& id);
    // Forgets the job; true when the phone had stopped it.
    bool end(const std::string& id);
    bool wasStopped(const std::string& id) const;
    // Marks a registered job paused and pauses its token for the person; false when unregistered.
    bool pause(const std::string& id);
    // Clears the pause mark and resumes the token for the person; false when unregistered.
    bool resume(const std::string& id);
    // Marks a registered job stopped and cancels its token; false when unregistered.
    bool stop(const std::string& id);
    // Takes back a job whose start has not begun: its start is withdrawn, the job marked stopped
    // and its token cancelled. True only when the start was withdrawn by this call or earlier.
    bool withdraw(const std::string& id);

  private:
    using Marks = std::set<std::string>;

    // Under the lock: when id is registered, adds it to the marks (or removes it) and takes its
    // token; after unlocking, acts on the token if there is one. Answers whether id was
    // registered.
    bool markAndAct(const std::string& id, Marks OperationStops::*marks, bool adding,
                    void (*act)(TranscriptionCancellation& token));

    mutable Mutex lock_;
    // A key present means registered; the value is the current run's token, if it runs.
    std::map<std::string, Token> running_ GUARDED_BY(lock_);
    Marks stopped_ GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<JobStart>> starts_ GUARDED_BY(lock_);
    Marks paused_ GUARDED_BY(lock_);
};

}  // namespace kavri
