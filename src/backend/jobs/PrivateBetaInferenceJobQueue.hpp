#pragma once
// Runs phone inference jobs one at a time per computer. A job waits, in the order given, until
// no model install is in progress, until the idle gate finds the computer free of other work and
// until it owns the computer-wide job line (an exclusive lock file that every program tests or
// takes); then its work runs on a thread of its own under a time limit while the gate's watcher
// pauses it whenever the computer turns busy, and its value or failure goes to one completion.
//
// Each job occupies the queue's one serial thread from its first wait until its completion has
// been called and the job line released; the work and the watcher run on threads of their own,
// so a work that keeps running after its time ran out never holds up the next job. Releasing
// the queue does not stop jobs already given. Any thread may call run().

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "backend/jobs/ComputerIdleGate.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/JobStart.hpp"
#include "backend/jobs/JobThreads.hpp"
#include "backend/models/TranscriptionCancellation.hpp"

namespace kavri {

class PrivateBetaInferenceJobQueue {
  public:
    static constexpr const char* jobLineFileName = "job-line.lock";

    // The outcome of one job: the work's value or the error that ended it.
    template <typename Value>
    using Outcome = std::variant<Value, std::exception_ptr>;
    // Told true when the job starts waiting for an install or for a computer the gate has seen
    // busy, or is paused for a busy computer; false when that wait or pause ends.
    using ComputerBusy = std::function<void(bool busy)>;

    // jobLine: the computer-wide job line, none for no exclusion across programs; idleGate: none
    // for jobs that never wait for the computer; installs: none for jobs that never wait for
    // installs. With both a job line and a gate, the gate learns the job line. The label names
    // the queue; its threads are named "kavri-jobs" and "kavri-job-run".
    PrivateBetaInferenceJobQueue(std::string label, std::optional<std::filesystem::path> jobLine,
                                 std::shared_ptr<ComputerIdleGate> idleGate,
                                 std::optional<ComputerJobsHeld> installs);

    const std::string& label() const { return label_; }

    // "job-line.lock" inside the state folder.
    static std::filesystem::path sharedJobLine(const std::filesystem::path& stateDirectory);

    // Queues one job and returns at once. work gets the run's token (the given one, or a new
    // one) and answers a value or throws; deadline is its time limit in seconds, counted from
    // the start of the work, with time spent paused added back. cancellation cancels or pauses
    // the job at any moment; start lets it be withdrawn until its turn; onTurn is called once
    // when the job holds the job line and is about to run. completion gets exactly one outcome
    // per job: the work's value or error, or CompanionBackendError inferenceCancelled or
    // inferenceTimedOut. onTurn and completion run on the serial thread, computerBusy there or
    // on a watcher's thread; none of the callbacks may throw. Throws std::system_error when no
    // thread can start (the job is then not queued).
    template <typename Value>
    void run(std::function<Value(TranscriptionCancellation&)> work, double deadline,
             std::shared_ptr<TranscriptionCancellation> cancellation,
             std::shared_ptr<JobStart> start, ComputerBusy computerBusy,
             std::function<void()> onTurn, std::function<void(Outcome<Value>)> completion) {
        Job job{
            .work =
                [work = std::move(work)](TranscriptionCancellation& token) {
                    return std::shared_ptr<void>(std::make_shared<Value>(work(token)));
                },
            .deadline = deadline,
            .cancellation = std::move(cancellation),
            .start = std::move(start),
            .computerBusy = std::move(computerBusy),
            .onTurn = std::move(onTurn),
            .completion =
                [completion = std::move(completion)](const std::shared_ptr<void>& value,
                                                     std::exception_ptr error) {
                    if (error) {
                        completion(Outcome<Value>(std::in_place_index<1>, std::move(error)));
                    } else {
                        completion(Outcome<Value>(std::in_place_index<0>,
                                                  std::move(*static_cast<Value*>(value.get()))));
                    }
                }};
        enqueue(std::move(job));
    }

    // Waits while any program holds the install holder file, trying again every 0.1 s: false
    // when the token, if given, is cancelled (at once or during the wait), true otherwise. A
    // file that cannot be opened holds nothing back. While it waits it logs one line and tells
    // busy(true), then busy(false) when the wait ends. Blocks the calling thread.
    static bool waitForInstalls(const ComputerJobsHeld& installs,
                                const TranscriptionCancellation* cancellation,
                                const ComputerBusy& busy);

  private:
    // A job apart from its value's type: the work answers its value boxed, the completion gets
    // the box or an error.
    struct Job {
        std::function<std::shared_ptr<void>(TranscriptionCancellation&)> work;
        double deadline = 0;
        std::shared_ptr<TranscriptionCancellation> cancellation;
        std::shared_ptr<JobStart> start;
        ComputerBusy computerBusy;
        std::function<void()> onTurn;
        std::function<void(const std::shared_ptr<void>&, std::exception_ptr)> completion;
    };
    // What a job needs of the queue, kept by the job so that it outlives the queue.
    struct Parts {
        std::optional<std::filesystem::path> jobLine;
        std::shared_ptr<ComputerIdleGate> idleGate;
        std::optional<ComputerJobsHeld> installs;
    };

    void enqueue(Job job);
    static void perform(const Parts& parts, const Job& job);

    const std::string label_;
    const std::shared_ptr<const Parts> parts_;
    SerialJobThread jobs_;
};

}  // namespace kavri
