#pragma once
// The inference program's handler of the operations channel. Each phone job is read, held (its
// progress and reply callbacks kept under its request identifier, a shared hold on the
// "jobs-held.lock" holder beside the job line), registered with the phone's stops, held back
// while a recording runs on the computer, timed from its stored operation and run on the job
// queue: the stored operation is opened and the processor seals its transcription or speaker
// answer. The reply is the encoded result descriptor, a phone failure code, or a message of at
// most 256 characters; a job that a recording interrupted sends "turn" "recording", no reply,
// and runs again from the start once the recording ends. A run that ran out of its time limit is
// answered as a failure (never taken for a recording's stop).
//
// Thread use: process, cancel, pause, resume and withdraw come on the relay connection's reader
// thread, setRecordingActive on the broker's caller. A job's body runs on the thread that makes
// it runnable (process's caller, the thread that ends a recording, or the job queue's serial
// thread), its work on the queue's run thread, its completion on the serial thread. Callbacks
// are read under their listener's lock and called after it is released. No operation throws.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/Locked.hpp"
#include "backend/jobs/ComputerIdleGate.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/OperationStops.hpp"
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "backend/models/LocalStageRunner.hpp"
#include "backend/models/RecordingHold.hpp"
#include "backend/protocol/PrivateBetaPairKeyDeriving.hpp"
#include "backend/protocol/PrivateBetaRecordSigning.hpp"
#include "channels/relay/DesktopOperationHandling.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class DesktopInferenceJobs final : public DesktopOperationHandling,
                                   public std::enable_shared_from_this<DesktopInferenceJobs> {
  public:
    static constexpr const char* queueLabel = "dk.ulvmarkhaven.kavri.desktop.inference.operations";

    // The computer's pairing credentials: one object that derives pair keys and signs records.
    struct Credentials {
        std::shared_ptr<const PrivateBetaPairKeyDeriving> pairKeys;
        std::shared_ptr<const PrivateBetaRecordSigning> signer;

        template <typename Both>
        static Credentials of(const std::shared_ptr<Both>& both) {
            return {both, both};
        }
    };
    // Each may throw; the job then fails with the error.
    using Layout = std::function<CompanionApplicationSupportLayout()>;
    using CredentialsSource = std::function<Credentials()>;
    using Stages = std::function<LocalStageRunner(const CompanionApplicationSupportLayout&)>;
    using RemoveInheritedKey = std::function<void(Completion completion)>;
    // The wall clock (tests move it).
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // jobLine, idleGate, installs: as the job queue takes them; with a job line the jobs are
    // announced in "jobs-held.lock" beside it. Throws nothing but for lack of memory.
    static std::shared_ptr<DesktopInferenceJobs> make(
        Layout layout, CredentialsSource credentials, Stages stages,
        RemoveInheritedKey removeInheritedKey, std::optional<std::filesystem::path> jobLine,
        std::shared_ptr<ComputerIdleGate> idleGate, std::optional<ComputerJobsHeld> installs,
        Clock now = [] { return std::chrono::system_clock::now(); });

    void process(const Bytes& descriptor, Progress progress, Reply reply) override;
    bool cancel(const std::string& requestID) override;
    bool pause(const std::string& requestID) override;
    bool resume(const std::string& requestID) override;
    bool withdraw(const std::string& requestID) override;
    void removeInheritedOpenRouterKey(Completion completion) override;
    // The inference program keeps no pairing state: false at once.
    void forgetPairedPhone(Completion completion) override;

    // The app's recording state: while true, jobs wait and running ones are interrupted.
    void setRecordingActive(bool active);

    // A job's time limit in seconds: the time left until the operation expires, but at most
    // its duration (at least an hour) and five minutes more; never below 0.
    static double timeLimit(std::int64_t durationMilliseconds, UtcMilliseconds expiresAt,
                            UtcMilliseconds now);

  private:
    struct Listener;
    struct Held;

    DesktopInferenceJobs(Layout layout, CredentialsSource credentials, Stages stages,
                         RemoveInheritedKey removeInheritedKey,
                         std::optional<std::filesystem::path> jobLine,
                         std::shared_ptr<ComputerIdleGate> idleGate,
                         std::optional<ComputerJobsHeld> installs, Clock now);

    UtcMilliseconds nowCut() const;
    // The job body: one run of the job, from its turn "queued" to its queued work.
    void body(const std::shared_ptr<Held>& job,
              const std::shared_ptr<TranscriptionCancellation>& token,
              const RecordingHold::Completion& done);
    std::string work(const std::shared_ptr<Held>& job,
                     const std::shared_ptr<TranscriptionCancellation>& token);
    void complete(const std::shared_ptr<Held>& job,
                  const std::shared_ptr<TranscriptionCancellation>& token,
                  const RecordingHold::Completion& done,
                  std::chrono::steady_clock::time_point started,
                  PrivateBetaInferenceJobQueue::Outcome<std::string> outcome);
    void answer(const std::shared_ptr<Held>& job, const std::exception_ptr& error);

    // Sends the update to the request's current listener; a message that cannot be built or
    // encoded is dropped (send) or thrown (sendOrThrow).
    void send(const std::string& requestID, PrivateBetaInferenceUpdate update);
    void sendOrThrow(const std::string& requestID, PrivateBetaInferenceUpdate update);
    // The one reply path: gives back the jobs-held hold, forgets the listener, then replies.
    void reply(const std::shared_ptr<Held>& job, std::optional<Bytes> result,
               std::optional<std::string> code, std::optional<std::string> message);

    const Layout layout_;
    const CredentialsSource credentials_;
    const Stages stages_;
    const RemoveInheritedKey removeInheritedKey_;
    const Clock now_;
    PrivateBetaInferenceJobQueue jobs_;
    RecordingHold recordingHold_;
    OperationStops operationStops_;
    const std::optional<ComputerJobsHeld> held_;
    Locked<std::map<std::string, std::shared_ptr<Listener>>> listeners_{{}};
};

}  // namespace kavri
