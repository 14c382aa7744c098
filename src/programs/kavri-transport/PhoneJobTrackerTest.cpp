/*
 * Drives PhoneJobTracker through the calls a link's observer receives, and checks the facts and
 * events it hands to TransportAppEvents; it also checks TransportAppEvents' own keeping, sending
 * and covering. Each tracker test builds a Rig, whose sink records every event after checking that
 * it is content-free, and then reads back the latest event of a given state. Requests are the
 * operation store's test request with the stage overwritten, so a test picks the stage and the
 * request identifier, while the recording identifier stays the store's, which the tests expect to
 * be 32 '2' digits.
 */
#include "programs/kavri-transport/PhoneJobTracker.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "channels/desktop/DesktopChannelChecks.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri::phonejobtrackertest {
namespace {

using Code = PrivateBetaOperationFailureCode;

// The id character fills the 32-digit request identifier, so requests built with different
// characters are different jobs: '3' gives thirty-two threes.
PrivateBetaOperationRequest request(const std::string& stage, char id = '1') {
    Json json = testing::storeRequestJson(std::string(32, id), testing::storeNow(),
                                          testing::storeNow() + std::chrono::hours(1));
    json["stage"] = stage;
    return PrivateBetaOperationRequest(json);
}

// The event with its keys sorted, so that events compare whatever their keys' order.
std::string sorted(const Json& event) {
    return JsonWriter::platformStyle(event);
}

// Dereferences make's result, so done and of must be a pair that make accepts.
PrivateBetaInferenceUpdate units(std::int64_t done, std::int64_t of) {
    return {*EngineProgress::make(done, of, {})};
}

// The tracker with every event it sends kept, each checked as the app's router checks it.
struct Rig {
    // Guards sent between the sink, which appends, and last and count, which read.
    std::mutex lock;
    std::vector<Json> sent;
    // Declared before tracker so it exists when the tracker is built with it; both lambdas capture
    // this, so they point into this Rig.
    std::shared_ptr<TransportAppEvents> events =
        std::make_shared<TransportAppEvents>([this](const std::string& event) {
            EXPECT_TRUE(DesktopChannelChecks::isContentFreeEvent(event)) << event;
            const std::lock_guard hold(lock);
            sent.push_back(Json::parse(event));
        });
    int contacts = 0;
    std::shared_ptr<PhoneJobTracker> tracker =
        std::make_shared<PhoneJobTracker>(events, [this] { ++contacts; });

    // The last event of the state, or null.
    Json last(const std::string& state) {
        const std::lock_guard hold(lock);
        for (auto event = sent.rbegin(); event != sent.rend(); ++event) {
            if (event->at("state") == state) return *event;
        }
        return nullptr;
    }
    std::size_t count(const std::string& state) {
        const std::lock_guard hold(lock);
        return std::ranges::count_if(sent,
                                     [&](const Json& event) { return event["state"] == state; });
    }
};

TEST(PhoneJobTracker, AJobIsShownFromItsChunksThroughItsHoldsToItsResult) {
    Rig rig;
    // A new link alone produces the activity: idle, with contact true because one link is open.
    const auto link = rig.tracker->link();
    EXPECT_EQ(sorted(rig.last("phone_activity")), sorted(Json({{"state", "phone_activity"},
                                                               {"link", "network"},
                                                               {"action", "idle"},
                                                               {"contact", true}})));
    link->phoneContact();
    EXPECT_EQ(rig.contacts, 1);

    const auto job = request("transcribe");
    const std::string recording(32, '2');
    // Before its start the job is held "sending" and counted as waiting.
    link->awaitingChunks(job);
    EXPECT_EQ(rig.last("phone_waiting")["jobs"], 1);
    EXPECT_EQ(sorted(rig.last("phone_waiting_job")), sorted(Json({{"state", "phone_waiting_job"},
                                                                  {"action", "transcribe"},
                                                                  {"recording", recording},
                                                                  {"held", "sending"}})));

    int stops = 0;
    // Running with no holds, the job leaves the waiting count.
    link->jobStarted(job, [&] { ++stops; });
    EXPECT_EQ(rig.last("phone_waiting")["jobs"], 0);
    link->jobUpdated(job.requestID(), {PrivateBetaJobTurn::queued});
    EXPECT_EQ(rig.last("phone_waiting_job")["held"], "turn");
    EXPECT_EQ(rig.last("phone_activity")["held"], "turn");
    // begun clears the turn hold, so after the units the activity shows counts and no "held" key.
    link->jobUpdated(job.requestID(), {PrivateBetaJobTurn::begun});
    link->jobUpdated(job.requestID(), units(1, 4));
    EXPECT_EQ(sorted(rig.last("phone_activity")), sorted(Json({{"state", "phone_activity"},
                                                               {"link", "network"},
                                                               {"action", "transcribe"},
                                                               {"contact", true},
                                                               {"recording", recording},
                                                               {"done", 1},
                                                               {"of", 4}})));
    link->jobUpdated(job.requestID(), {PrivateBetaInferenceUpdate::ComputerBusy{true}});
    EXPECT_EQ(rig.last("phone_activity")["held"], "computer_busy");
    EXPECT_EQ(rig.last("phone_waiting_job")["held"], "computer_busy");
    link->jobUpdated(job.requestID(), {PrivateBetaInferenceUpdate::ComputerBusy{false}});
    link->jobPausedByPhone(job.requestID(), true);
    EXPECT_EQ(rig.last("phone_activity")["held"], "phone_paused");
    link->jobPausedByPhone(job.requestID(), false);
    // Resumed, nothing holds the job, so it is not waiting.
    EXPECT_EQ(rig.last("phone_waiting")["jobs"], 0);

    link->jobEnded(job.requestID(), std::nullopt);
    EXPECT_EQ(sorted(rig.last("phone_job_ended")), sorted(Json({{"state", "phone_job_ended"},
                                                                {"action", "transcribe"},
                                                                {"recording", recording},
                                                                {"outcome", "sent"}})));
    // The ended job is no longer current, so the activity falls back to idle.
    EXPECT_EQ(rig.last("phone_activity")["action"], "idle");
    // A late report of the ended job, and its end told again, change nothing.
    const auto sent = rig.sent.size();
    // Both calls find no job and return before showing anything, so no event at all is sent.
    link->jobUpdated(job.requestID(), units(2, 4));
    link->jobEnded(job.requestID(), std::nullopt);
    EXPECT_EQ(rig.sent.size(), sent);
    // No job is left, so there is nothing to stop.
    EXPECT_FALSE(rig.tracker->stopRunning());

    link->linkEnded();
    EXPECT_EQ(rig.last("phone_activity")["contact"], false);
    // The job ended on its own, so its stop was never called.
    EXPECT_EQ(stops, 0);
}

TEST(PhoneJobTracker, EachEndIsToldWithItsOutcomeAndOnlyForJobsOfARecording) {
    // problem_report has no activity and copy_recording's stage word is none of the three, so
    // neither tells an end; identify_speakers_refined is told as identify_speakers.
    const struct {
        std::string stage;
        std::optional<Code> failure;
        Json expected;  // the end's outcome and reason; null: no end is told
    } rows[] = {
        {"transcribe", std::nullopt, {{"outcome", "sent"}}},
        {"identify_speakers_refined", Code::cancelled, {{"outcome", "stopped"}}},
        {"write_outline",
         Code::notEnoughMemory,
         {{"outcome", "failed"}, {"reason", "not_enough_memory"}}},
        {"transcribe",
         Code::processingFailed,
         {{"outcome", "failed"}, {"reason", "processing_failed"}}},
        {"copy_recording", std::nullopt, nullptr},
        {"problem_report", Code::unavailable, nullptr},
    };
    // A fresh Rig for each row, so last finds only that row's end.
    for (const auto& row : rows) {
        Rig rig;
        const auto link = rig.tracker->link();
        const auto job = request(row.stage);
        link->jobStarted(job, [] {});
        link->jobEnded(job.requestID(), row.failure);
        const Json ended = rig.last("phone_job_ended");
        if (row.expected.is_null()) {
            EXPECT_TRUE(ended.is_null()) << row.stage << ended.dump();
            continue;
        }
        ASSERT_FALSE(ended.is_null()) << row.stage;
        // value gives null when "reason" is absent, so rows without one also check that none was
        // sent.
        EXPECT_EQ(ended.value("reason", Json()), row.expected.value("reason", Json()));
        EXPECT_EQ(ended["outcome"], row.expected["outcome"]);
    }
}

TEST(PhoneJobTracker, StoppingReachesTheRunningJobAndAJobWithoutItsLinkEndsHere) {
    Rig rig;
    // No link or job yet, so this is false.
    EXPECT_FALSE(rig.tracker->stopRunning());
    auto link = rig.tracker->link();
    const auto first = request("transcribe", '1');
    const auto second = request("identify_speakers", '3');
    std::vector<std::string> stopped;
    link->jobStarted(first, [&] { stopped.push_back(first.requestID()); });
    link->jobStarted(second, [&] { stopped.push_back(second.requestID()); });
    // This update makes the second job current, even though the first started earlier.
    link->jobUpdated(second.requestID(), units(1, 2));
    // The job the phone hears of now is the one stopped; its link tells the end.
    EXPECT_TRUE(rig.tracker->stopRunning());
    EXPECT_EQ(stopped, std::vector<std::string>{second.requestID()});
    // The link reports the stop's end; stopRunning itself tells nothing while the job's link is
    // still open.
    link->jobEnded(second.requestID(), Code::cancelled);
    EXPECT_EQ(rig.last("phone_job_ended")["outcome"], "stopped");

    // Its link gone, the other job waits for the phone; stopped, it ends at once.
    link->linkEnded();
    // The first job still runs but has lost its link, so "phone" is its hold.
    EXPECT_EQ(rig.last("phone_waiting_job")["held"], "phone");
    EXPECT_EQ(rig.last("phone_activity")["contact"], false);
    // No current job remains, so the first running job is chosen; its link has ended, so
    // stopRunning ends it as cancelled, which is the second end told.
    EXPECT_TRUE(rig.tracker->stopRunning());
    EXPECT_EQ(stopped.back(), first.requestID());
    EXPECT_EQ(rig.count("phone_job_ended"), 2u);
    EXPECT_EQ(rig.last("phone_waiting")["jobs"], 0);
    EXPECT_FALSE(rig.tracker->stopRunning());
}

TEST(PhoneJobTracker, AJobLeftByItsLinkWaitsForThePhoneUntilAnotherLinkSendsItsResult) {
    Rig rig;
    const auto job = request("transcribe");
    {
        // This observer is released at the block's end; the job keeps its link number and is
        // marked as waiting for the phone.
        const auto first = rig.tracker->link();
        first->jobStarted(job, [] {});
        first->linkEnded();
    }
    EXPECT_EQ(rig.last("phone_waiting_job")["held"], "phone");
    EXPECT_EQ(rig.last("phone_waiting")["jobs"], 1);
    // The phone comes back and is sent the stored result.
    const auto second = rig.tracker->link();
    // ended goes by request identifier, so any link can report the end, not only the job's own.
    second->jobEnded(job.requestID(), std::nullopt);
    EXPECT_EQ(rig.last("phone_job_ended")["outcome"], "sent");
    EXPECT_EQ(rig.last("phone_waiting")["jobs"], 0);
    // contact is true again because the second link is open.
    EXPECT_EQ(rig.last("phone_activity")["contact"], true);
}

TEST(PhoneJobTracker, AnAcknowledgedResultEndsItsJobOnceEvenWhenAnEarlierStartSentIt) {
    Rig rig;
    const auto link = rig.tracker->link();
    // Sent and acknowledged here: one end.
    const auto here = request("transcribe", '1');
    link->jobStarted(here, [] {});
    link->jobEnded(here.requestID(), std::nullopt);
    // The end put the request in sent_, so the acknowledgement is absorbed and only one end is
    // told.
    link->resultAcknowledged(here);
    EXPECT_EQ(rig.count("phone_job_ended"), 1u);

    // Begun before this program started: its stored result is sent again (no job is known of
    // it), and its acknowledgement ends it.
    const auto earlier = request("identify_speakers", '3');
    // The tracker knows no such job, so this end is ignored.
    link->jobEnded(earlier.requestID(), std::nullopt);
    EXPECT_EQ(rig.count("phone_job_ended"), 1u);
    // Neither remembered as sent nor known as a job, so the acknowledgement tells "sent", built
    // from the request alone.
    link->resultAcknowledged(earlier);
    EXPECT_EQ(rig.count("phone_job_ended"), 2u);
    EXPECT_EQ(sorted(rig.last("phone_job_ended")), sorted(Json({{"state", "phone_job_ended"},
                                                                {"action", "identify_speakers"},
                                                                {"recording", std::string(32, '2')},
                                                                {"outcome", "sent"}})));
    // A job the app hears no end of (a copy) stays unheard.
    link->resultAcknowledged(request("copy_recording", '5'));
    EXPECT_EQ(rig.count("phone_job_ended"), 2u);
}

TEST(TransportAppEvents, KeepsFactsSendsChangesOnlyAndNeverWhatTheAppRefuses) {
    std::vector<std::string> sent;
    TransportAppEvents events([&](const std::string& event) { sent.push_back(event); });
    events.keep("backend", TransportAppEvents::event("backend_available"));
    // The same fact kept twice is sent only once.
    events.keep("backend", TransportAppEvents::event("backend_available"));
    events.keep("check", TransportAppEvents::event("phone_check_in", {{"standing", "in_touch"}}));
    events.tell(TransportAppEvents::event("confirmed"));
    // Refused shapes are dropped, not sent: a standing outside its words, an extra key.
    events.keep("check", TransportAppEvents::event("phone_check_in", {{"standing", "away"}}));
    events.tell(TransportAppEvents::event("confirmed", {{"phone", "x"}}));
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"state":"backend_available"})",
                                              R"({"standing":"in_touch","state":"phone_check_in"})",
                                              R"({"state":"confirmed"})"}));
    events.keep("backend",
                TransportAppEvents::event("backend_unavailable", {{"reason", "link_start"}}));
    // keep replaced the backend fact and drop removed check, so current holds only the new backend
    // fact.
    events.drop("check");
    EXPECT_EQ(events.current(),
              std::vector<std::string>{R"({"reason":"link_start","state":"backend_unavailable"})"});
}

TEST(TransportAppEvents, ACoverStandsInItsTopicsPlaceUntilItIsLifted) {
    std::vector<std::string> sent;
    TransportAppEvents events([&](const std::string& event) { sent.push_back(event); });
    const std::string available = R"({"state":"backend_available"})";
    const std::string unavailable = R"({"state":"backend_unavailable"})";
    const std::string window = R"({"state":"pair_window"})";
    const std::string idle = R"({"state":"idle"})";
    events.keep("backend", TransportAppEvents::event("backend_available"));
    // Covering a topic sends the cover itself.
    events.cover("backend", TransportAppEvents::event("pair_window"));
    // The fact changes without a word; a listen hears the cover in its place.
    events.keep("backend", TransportAppEvents::event("backend_unavailable"));
    EXPECT_EQ(events.current(), std::vector{window});
    // Uncovering a topic that has a fact sends that fact, not the idle event given.
    events.uncover("backend", TransportAppEvents::event("idle"));
    EXPECT_EQ(sent, (std::vector{available, window, unavailable}));
    EXPECT_EQ(events.current(), std::vector{unavailable});

    // A cover over a topic without a fact goes with it: lifted without a word, or uncovered to
    // the event given for that.
    sent.clear();
    // A cover over a topic with no fact becomes a current event of its own.
    events.cover("other", TransportAppEvents::event("pair_window"));
    EXPECT_EQ(events.current(), (std::vector{unavailable, window}));
    // lift removes the cover without sending anything.
    events.lift("other");
    events.cover("other", TransportAppEvents::event("pair_window"));
    // Uncovering a topic with no fact sends the event given, idle here.
    events.uncover("other", TransportAppEvents::event("idle"));
    EXPECT_EQ(sent, (std::vector{window, window, idle}));
    EXPECT_EQ(events.current(), std::vector{unavailable});
}

}  // namespace
}  // namespace kavri::phonejobtrackertest
