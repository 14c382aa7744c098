#pragma once
// The phone's work as the app sees it, from what the links tell (see PhoneLinkObserving): the
// jobs handed over and why each waits, the link's activity, and each job's end. It keeps, as
// facts of TransportAppEvents, "phone_waiting" (how many jobs wait, at most 32 counted),
// "phone_waiting_job" for each waiting job ("held": "sending" while the phone sends its chunks,
// "phone" once its link ended, else the hold its service reports: "phone_paused",
// "computer_busy", "openrouter_line", "recording", "turn") and "phone_activity" (link "network",
// whether a link is open, the current job's action, recording, units done of all and hold); and
// tells "phone_job_ended" with "sent", "stopped" (cancelled) or "failed" and the failure's word;
// a result the phone acknowledges that was not told "sent" here (its job began before this
// program started, or its end was told before an earlier start) is told "sent" then.
// Only transcription, speaker and notes jobs of a recording identifier have waiting and ending
// events; every job but a problem report shows in the activity. Any thread; stops are called
// without the lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/models/EngineProgress.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/PhoneLinkObserving.hpp"
#include "programs/kavri-transport/TransportAppEvents.hpp"

namespace kavri {

class PhoneJobTracker : public std::enable_shared_from_this<PhoneJobTracker> {
  public:
    // onContact is told each message of the phone, on the link's thread; may be empty.
    PhoneJobTracker(std::shared_ptr<TransportAppEvents> events, std::function<void()> onContact);

    // The observer of one new link, counted open until its linkEnded.
    std::shared_ptr<PhoneLinkObserving> link();
    // Stops the job that runs now (the current one, else any that runs) through its service;
    // a job whose link has ended is told ended ("stopped") here, as no link hears its end.
    // False when no job runs.
    bool stopRunning();
    // Stops every running job through its service and forgets them all, without ending
    // events (everything kept for the person goes).
    void stopAll();
    // Forgets every job (the phone or its data are gone) and shows no waiting job.
    void clear();

  private:
    class Link;
    struct Job {
        explicit Job(PrivateBetaOperationRequest of) : request(std::move(of)) {}
        PrivateBetaOperationRequest request;
        std::uint64_t link = 0;
        bool running = false;
        bool linkEnded = false;
        std::function<void()> stop;
        std::optional<EngineProgress> units;
        bool computerBusy = false;
        bool pausedByPhone = false;
        bool openRouterLine = false;
        std::optional<PrivateBetaJobTurn> turn;
    };

    void awaiting(std::uint64_t link, const PrivateBetaOperationRequest& request);
    void started(std::uint64_t link, const PrivateBetaOperationRequest& request,
                 std::function<void()> stop);
    void updated(const std::string& requestID, const PrivateBetaInferenceUpdate& update);
    void pausedByPhone(const std::string& requestID, bool paused);
    void ended(const std::string& requestID,
               std::optional<PrivateBetaOperationFailureCode> failure);
    void acknowledged(const PrivateBetaOperationRequest& request);
    void linkEnded(std::uint64_t link);

    // Why the job waits; none while it runs unhindered.
    static std::optional<std::string> heldWord(const Job& job);
    // The job's "phone_job_ended" event; none for a job without one.
    static std::optional<Json> endEvent(const Job& job,
                                        std::optional<PrivateBetaOperationFailureCode> failure);
    // Keeps the waiting and activity facts of the jobs as they are now; called holding showing_
    // (not lock_), so facts are kept in the order the jobs changed.
    void show();

    const std::shared_ptr<TransportAppEvents> events_;
    const std::function<void()> onContact_;
    Mutex lock_;
    std::map<std::string, Job> jobs_ GUARDED_BY(lock_);
    std::optional<std::string> current_ GUARDED_BY(lock_);  // the job the activity shows
    std::uint64_t links_ GUARDED_BY(lock_) = 0;             // links made so far
    int openLinks_ GUARDED_BY(lock_) = 0;
    // The latest requests told "sent" and not yet acknowledged, oldest first, at most
    // mostSentRemembered.
    std::deque<std::string> sent_ GUARDED_BY(lock_);
    // Topics of the waiting jobs shown now.
    std::map<std::string, Json> shownWaiting_ GUARDED_BY(lock_);
    // Serializes show(), so the kept facts follow the jobs in order.
    Mutex showing_;
};

}  // namespace kavri
