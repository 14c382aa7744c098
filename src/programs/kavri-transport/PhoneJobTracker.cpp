/*
 * Turns what each phone link reports about jobs into the app's kept facts and ending events. Each
 * link's observer (Link) forwards its calls, with the link's number, into the private handlers.
 * Those handlers change jobs_, current_, sent_ or openLinks_ under lock_ and then call show(),
 * which rebuilds the waiting count, one fact per waiting job and the activity, and hands them to
 * TransportAppEvents. Every handler takes showing_ before lock_ and releases lock_ before anything
 * is told, so facts follow the changes in order and no event goes out while lock_ is held.
 */
#include "programs/kavri-transport/PhoneJobTracker.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "backend/host/CompanionValidation.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"

namespace kavri {

namespace phonejobtracker {

using Stage = PrivateBetaOperationStage;
using Code = PrivateBetaOperationFailureCode;

// The app counts at most this many waiting jobs.
constexpr std::size_t mostWaitingShown = 32;
// Results told "sent" that the phone never acknowledges are forgotten beyond this many; one
// acknowledged after that is told "sent" once more.
constexpr std::size_t mostSentRemembered = 256;
// A recording identifier must be this many lower-case hex digits; a job whose recording is not
// gets no waiting or ending event, and no recording in the activity.
constexpr std::size_t recordingIDLength = 32;
const std::string waitingTopic = "phone_waiting";
const std::string activityTopic = "phone_activity";
// The request identifier follows this prefix, so each waiting job keeps a fact of its own under
// its own topic.
const std::string waitingJobTopic = "phone_waiting_job:";

// The activity's word for a stage; none for a stage the app shows no activity of.
std::optional<std::string> activityAction(Stage stage) {
    // Stages not named here show their raw word; a copy_recording job, for instance, shows
    // "copy_recording" as its activity even though jobAction refuses it.
    switch (stage) {
        case Stage::transcribe:
            return "transcribe";
        case Stage::identifySpeakers:
        case Stage::identifySpeakersRefined:
        case Stage::identifySpeakersNoiseRemoved:
            return "identify_speakers";
        case Stage::writeOutline:
            return "write_outline";
        case Stage::problemReport:
            return std::nullopt;
        default:
            return std::string(PrivateBetaOperationStages::rawValue(stage));
    }
}

// The job's action in waiting and ending events: transcription, speakers and notes only.
std::optional<std::string> jobAction(const PrivateBetaOperationRequest& request) {
    // Checked before the stage, so without a valid recording identifier no stage earns a waiting
    // or ending event.
    if (!CompanionValidation::isLowerHex(request.recordingID(), recordingIDLength)) {
        return std::nullopt;
    }
    auto action = activityAction(request.stage());
    if (action &&
        (*action == "transcribe" || *action == "identify_speakers" || *action == "write_outline")) {
        return action;
    }
    return std::nullopt;
}

// The holds the activity may show ("sending" and "phone" are the waiting events' own).
bool activityShowsHold(const std::string& word) {
    // The waiting-job facts still carry these two words; only the activity leaves them out.
    return word != "sending" && word != "phone";
}

// Gathered by show() while it holds lock_, and handed to TransportAppEvents only after lock_ is
// released.
struct Facts {
    Json waiting;
    std::map<std::string, Json> waitingJobs;
    Json activity;
};

}  // namespace phonejobtracker

using namespace phonejobtracker;

// One link's observer: hands each call on with the link's number.
class PhoneJobTracker::Link final : public PhoneLinkObserving {
  public:
    // Holds the tracker shared, so the tracker lives at least as long as any observer it handed
    // out.
    Link(std::shared_ptr<PhoneJobTracker> tracker, std::uint64_t number)
        : tracker_(std::move(tracker)), number_(number) {}

    void phoneContact() override {
        // onContact_ may be empty, hence the test; it runs without either lock, and nothing is
        // shown.
        if (tracker_->onContact_) tracker_->onContact_();
    }
    void awaitingChunks(const PrivateBetaOperationRequest& request) override {
        tracker_->awaiting(number_, request);
    }
    void jobStarted(const PrivateBetaOperationRequest& request,
                    std::function<void()> stop) override {
        tracker_->started(number_, request, std::move(stop));
    }
    void jobUpdated(const std::string& requestID,
                    const PrivateBetaInferenceUpdate& update) override {
        tracker_->updated(requestID, update);
    }
    void jobPausedByPhone(const std::string& requestID, bool paused) override {
        tracker_->pausedByPhone(requestID, paused);
    }
    void jobEnded(const std::string& requestID, std::optional<Code> failure) override {
        tracker_->ended(requestID, failure);
    }
    void resultAcknowledged(const PrivateBetaOperationRequest& request) override {
        tracker_->acknowledged(request);
    }
    void linkEnded() override { tracker_->linkEnded(number_); }

  private:
    const std::shared_ptr<PhoneJobTracker> tracker_;
    const std::uint64_t number_;
};

PhoneJobTracker::PhoneJobTracker(std::shared_ptr<TransportAppEvents> events,
                                 std::function<void()> onContact)
    : events_(std::move(events)), onContact_(std::move(onContact)) {}

std::shared_ptr<PhoneLinkObserving> PhoneJobTracker::link() {
    std::uint64_t number = 0;
    {
        MutexLock showing(showing_);
        {
            MutexLock hold(lock_);
            // Numbers start at 1 and links_ only grows, so a later link never reuses a number, and
            // linkEnded marks only the jobs of the link that ended.
            number = ++links_;
            ++openLinks_;
        }
        // Shown at once so the activity's "contact" turns true as soon as a link opens.
        show();
    }
    // shared_from_this requires the tracker itself to be owned by a shared_ptr.
    return std::make_shared<Link>(shared_from_this(), number);
}

void PhoneJobTracker::awaiting(std::uint64_t link, const PrivateBetaOperationRequest& request) {
    MutexLock showing(showing_);
    {
        MutexLock hold(lock_);
        auto [job, added] = jobs_.try_emplace(request.requestID(), Job{request});
        // A job that already runs keeps its link and state, and nothing is shown; a known job that
        // has not started is bound to the new link instead, so its hold goes from "phone" back to
        // "sending".
        if (!added && job->second.running) return;
        job->second.link = link;
        job->second.linkEnded = false;
    }
    show();
}

void PhoneJobTracker::started(std::uint64_t link, const PrivateBetaOperationRequest& request,
                              std::function<void()> stop) {
    MutexLock showing(showing_);
    {
        MutexLock hold(lock_);
        // A job may start without an earlier awaitingChunks, so it is made here when unknown;
        // either way the starting link now owns it and it becomes the one the activity shows.
        Job& job = jobs_.try_emplace(request.requestID(), Job{request}).first->second;
        job.link = link;
        job.linkEnded = false;
        job.running = true;
        job.stop = std::move(stop);
        current_ = request.requestID();
    }
    show();
}

void PhoneJobTracker::updated(const std::string& requestID,
                              const PrivateBetaInferenceUpdate& update) {
    MutexLock showing(showing_);
    {
        MutexLock hold(lock_);
        const auto found = jobs_.find(requestID);
        // Updates for unknown or not-yet-running jobs return before show(), so a late report after
        // the end sends nothing.
        if (found == jobs_.end() || !found->second.running) return;
        Job& job = found->second;
        if (const auto* units = std::get_if<EngineProgress>(&update.value)) {
            // Rebuilt from the completed and total counts alone.
            job.units = EngineProgress::make(units->completed(), units->total(), {});
        } else if (const auto* busy =
                       std::get_if<PrivateBetaInferenceUpdate::ComputerBusy>(&update.value)) {
            job.computerBusy = busy->busy;
        } else if (const auto* line =
                       std::get_if<PrivateBetaInferenceUpdate::OpenRouterLine>(&update.value)) {
            job.openRouterLine = line->waiting;
        } else if (const auto* turn = std::get_if<PrivateBetaJobTurn>(&update.value)) {
            job.turn = *turn;
        } else {
            return;  // sealed lines and model holds change nothing the app is shown
        }
        // Any shown change makes this job current, so with two jobs running, the activity and
        // stopRunning follow whichever was updated last.
        current_ = requestID;
    }
    show();
}

void PhoneJobTracker::pausedByPhone(const std::string& requestID, bool paused) {
    MutexLock showing(showing_);
    {
        MutexLock hold(lock_);
        const auto found = jobs_.find(requestID);
        // A pause for an unknown job is ignored; a job not yet running keeps the flag, but
        // heldWord shows "sending" or "phone" for it until it starts.
        if (found == jobs_.end()) return;
        found->second.pausedByPhone = paused;
    }
    show();
}

void PhoneJobTracker::ended(const std::string& requestID, std::optional<Code> failure) {
    MutexLock showing(showing_);
    std::optional<Json> event;
    {
        MutexLock hold(lock_);
        const auto found = jobs_.find(requestID);
        if (found == jobs_.end()) return;
        // Built from the job as last known, before it is erased; empty for a job whose stage or
        // recording earns no ending event.
        event = endEvent(found->second, failure);
        jobs_.erase(found);
        if (current_ == requestID) current_.reset();
        // Only successful ends that made an event are remembered, for acknowledged to absorb; past
        // 256 the oldest goes, so the 257th pushes out the first.
        if (event && !failure) {
            sent_.push_back(requestID);
            if (sent_.size() > mostSentRemembered) sent_.pop_front();
        }
    }
    // Told inside showing_, so the end comes before the facts that no longer show the job.
    if (event) events_->tell(*event);
    show();
}

void PhoneJobTracker::acknowledged(const PrivateBetaOperationRequest& request) {
    MutexLock showing(showing_);
    std::optional<Json> event;
    {
        MutexLock hold(lock_);
        // The result was already told "sent" here, so the acknowledgement only forgets it, and
        // nothing is shown.
        const auto told = std::ranges::find(sent_, request.requestID());
        if (told != sent_.end()) {
            sent_.erase(told);
            return;
        }
        const auto found = jobs_.find(request.requestID());
        // Otherwise "sent" is told now, built from the known job or, for a request this tracker
        // never heard of, from the acknowledged request alone; stages without ending events still
        // tell nothing.
        event = endEvent(found == jobs_.end() ? Job{request} : found->second, std::nullopt);
        if (found != jobs_.end()) jobs_.erase(found);
        if (current_ == request.requestID()) current_.reset();
    }
    if (event) events_->tell(*event);
    show();
}

void PhoneJobTracker::linkEnded(std::uint64_t link) {
    MutexLock showing(showing_);
    {
        MutexLock hold(lock_);
        // The link's jobs are kept; marking them makes them wait on "phone", and stopRunning ends
        // them itself.
        --openLinks_;
        for (auto& [requestID, job] : jobs_) {
            if (job.link == link) job.linkEnded = true;
        }
    }
    show();
}

bool PhoneJobTracker::stopRunning() {
    std::function<void()> stop;
    std::optional<std::string> unheard;  // a job no link will hear the end of
    {
        MutexLock hold(lock_);
        // Prefers the current job if it still runs; otherwise takes the first running job in
        // requestID order.
        auto chosen = current_ ? jobs_.find(*current_) : jobs_.end();
        if (chosen == jobs_.end() || !chosen->second.running) {
            chosen =
                std::ranges::find_if(jobs_, [](const auto& job) { return job.second.running; });
        }
        if (chosen == jobs_.end()) return false;
        // Copied so that stop() can run after lock_ is released.
        stop = chosen->second.stop;
        // No link is left to report this job's end, so it is noted here and ended below as
        // cancelled, which tells "stopped".
        if (chosen->second.linkEnded) unheard = chosen->first;
    }
    if (stop) stop();
    // ended takes both locks itself, so it runs only after lock_ is released; if the job ended in
    // the meantime, ended finds nothing and does nothing.
    if (unheard) ended(*unheard, Code::cancelled);
    return true;
}

void PhoneJobTracker::stopAll() {
    std::vector<std::function<void()>> stops;
    {
        MutexLock hold(lock_);
        for (const auto& [requestID, job] : jobs_) {
            if (job.running && job.stop) stops.push_back(job.stop);
        }
    }
    for (const auto& stop : stops) stop();
    // Stops first, then forgets; no ending events are told, and any later end for these jobs finds
    // nothing.
    clear();
}

void PhoneJobTracker::clear() {
    MutexLock showing(showing_);
    {
        MutexLock hold(lock_);
        jobs_.clear();
        current_.reset();
        sent_.clear();
    }
    show();
}

std::optional<std::string> PhoneJobTracker::heldWord(const Job& job) {
    // A job that has not started waits on the phone: "sending" while its link is open, "phone"
    // once the link has ended.
    if (!job.running) return job.linkEnded ? "phone" : "sending";
    // The first hold that applies wins: a job paused by the phone on a busy computer shows
    // "phone_paused", and a running job whose link ended shows "phone" only when nothing else
    // holds it.
    if (job.pausedByPhone) return "phone_paused";
    if (job.computerBusy) return "computer_busy";
    if (job.openRouterLine) return "openrouter_line";
    if (job.turn == PrivateBetaJobTurn::recording) return "recording";
    if (job.turn == PrivateBetaJobTurn::queued) return "turn";
    if (job.linkEnded) return "phone";
    return std::nullopt;
}

std::optional<Json> PhoneJobTracker::endEvent(const Job& job, std::optional<Code> failure) {
    const auto action = jobAction(job.request);
    if (!action) return std::nullopt;
    Json fields = {{"action", *action}, {"recording", job.request.recordingID()}};
    if (!failure) {
        fields["outcome"] = "sent";
    } else if (*failure == Code::cancelled) {
        fields["outcome"] = "stopped";
    } else {
        fields["outcome"] = "failed";
        fields["reason"] = std::string(PrivateBetaOperationFailureCodes::rawValue(*failure));
    }
    return TransportAppEvents::event("phone_job_ended", std::move(fields));
}

void PhoneJobTracker::show() {
    Facts facts;
    std::vector<std::string> gone;  // topics of waiting jobs no longer shown
    {
        MutexLock hold(lock_);
        for (const auto& [requestID, job] : jobs_) {
            const auto held = heldWord(job);
            const auto action = jobAction(job.request);
            // jobs_ iterates in requestID order, so beyond 32 waiting jobs the later identifiers
            // are left out, and the count taken from this map never exceeds 32.
            if (!held || !action || facts.waitingJobs.size() >= mostWaitingShown) continue;
            facts.waitingJobs.emplace(
                waitingJobTopic + requestID,
                TransportAppEvents::event("phone_waiting_job",
                                          {{"action", *action},
                                           {"recording", job.request.recordingID()},
                                           {"held", *held}}));
        }
        facts.waiting = TransportAppEvents::event(
            "phone_waiting", {{"jobs", static_cast<std::int64_t>(facts.waitingJobs.size())}});
        // contact is true while any link is open; the action stays "idle" when there is no current
        // job or its stage has no activity.
        Json activity = {{"link", "network"}, {"action", "idle"}, {"contact", openLinks_ > 0}};
        const auto current = current_ ? jobs_.find(*current_) : jobs_.end();
        if (current != jobs_.end()) {
            const Job& job = current->second;
            if (const auto action = activityAction(job.request.stage())) {
                activity["action"] = *action;
                // Without a valid recording identifier the activity shows only the action: no
                // recording, counts or hold.
                if (CompanionValidation::isLowerHex(job.request.recordingID(), recordingIDLength)) {
                    activity["recording"] = job.request.recordingID();
                    if (job.units) {
                        activity["done"] = job.units->completed();
                        activity["of"] = job.units->total();
                    }
                    const auto held = heldWord(job);
                    if (held && activityShowsHold(*held)) activity["held"] = *held;
                }
            }
        }
        facts.activity = TransportAppEvents::event("phone_activity", std::move(activity));
        // Topics shown last time but absent now are collected for dropping, then the new set
        // replaces the old.
        for (const auto& [topic, event] : shownWaiting_) {
            if (!facts.waitingJobs.contains(topic)) gone.push_back(topic);
        }
        shownWaiting_ = facts.waitingJobs;
    }
    // Dropped before anything new is kept; then the count, each waiting job and the activity are
    // kept, all outside lock_.
    for (const auto& topic : gone) events_->drop(topic);
    events_->keep(waitingTopic, facts.waiting);
    for (const auto& [topic, event] : facts.waitingJobs) events_->keep(topic, event);
    events_->keep(activityTopic, facts.activity);
}

}  // namespace kavri
