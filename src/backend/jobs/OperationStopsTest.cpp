/*
 * Tests OperationStops on a single identifier. Each test checks requests made before begin,
 * requests made while the job runs, around a suspend, and a withdraw of a waiting start. Each
 * checks what the calls answer and how the token ends up paused or cancelled.
 */
#include "backend/jobs/OperationStops.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavri::operationstopstest {
namespace {

using Holder = TranscriptionCancellation::PauseHolder;
using Token = OperationStops::Token;

// Every test builds its own OperationStops, so sharing this identifier carries no state between
// tests.
const std::string id = "request-1";

Token newToken() {
    return std::make_shared<TranscriptionCancellation>();
}

TEST(OperationStopsTest, RequestsBeforeTheJobBeginsAreAppliedWhenItBegins) {
    enum class Request { none, pause, stop, withdraw };
    struct Case {
        const char* name;
        bool registered;
        Request request;
        bool answer;       // what the request answers
        bool begins;       // what begin then answers
        bool pausedAfter;  // the new token is paused for the person
        bool stillKnown;   // the identifier is registered after begin
    };
    // Example, "stop before begin": stop answers true, and begin then answers false and erases the
    // entries. So start is null and the final pause answers false.
    const Case cases[] = {
        {"no request", true, Request::none, true, true, false, true},
        {"pause of an unknown job leaves no mark", false, Request::pause, false, true, false, true},
        {"pause before begin", true, Request::pause, true, true, true, true},
        {"stop before begin", true, Request::stop, true, false, false, false},
        {"stop of an unknown job", false, Request::stop, false, true, false, true},
        {"withdraw before begin", true, Request::withdraw, true, false, false, false},
        {"withdraw of an unknown job", false, Request::withdraw, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationStops stops;
        if (c.registered) stops.registerJob(id);
        bool answer = true;
        switch (c.request) {
            case Request::none:
                break;
            case Request::pause:
                answer = stops.pause(id);
                break;
            case Request::stop:
                answer = stops.stop(id);
                break;
            case Request::withdraw:
                answer = stops.withdraw(id);
                break;
        }
        EXPECT_EQ(answer, c.answer);
        // The unregistered cases register only after the request, so the request finds nothing to
        // mark and begin meets a fresh entry.
        if (!c.registered) stops.registerJob(id);
        auto token = newToken();
        EXPECT_EQ(stops.begin(id, token), c.begins);
        EXPECT_EQ(token->pausedBy().contains(Holder::person), c.pausedAfter);
        // begin never cancels the token, even when it refuses the job.
        EXPECT_FALSE(token->isCancelled());
        EXPECT_EQ(stops.start(id) != nullptr, c.stillKnown);
        // pause serves as a registration probe here; its pausing side effect is not checked again.
        EXPECT_EQ(stops.pause(id), c.stillKnown);  // pause answers whether it is registered
    }
}

TEST(OperationStopsTest, AJobStoppedBeforeItBeganRunsUnpausedWhenItComesBack) {
    OperationStops stops;
    stops.registerJob(id);
    EXPECT_TRUE(stops.pause(id));
    EXPECT_TRUE(stops.stop(id));
    // The refused begin also erases the pause mark set above.
    EXPECT_FALSE(stops.begin(id, newToken()));
    // The same request comes again; nobody has paused it this time.
    stops.registerJob(id);
    auto token = newToken();
    EXPECT_TRUE(stops.begin(id, token));
    // The job was registered again without a pause mark, so the new token runs unpaused.
    EXPECT_FALSE(token->isPaused());
}

TEST(OperationStopsTest, RequestsWhileTheJobRunsActOnItsTokenAtOnce) {
    OperationStops stops;
    stops.registerJob(id);
    auto token = newToken();
    ASSERT_TRUE(stops.begin(id, token));
    EXPECT_TRUE(stops.pause(id));
    EXPECT_TRUE(token->pausedBy().contains(Holder::person));
    EXPECT_TRUE(stops.resume(id));
    EXPECT_FALSE(token->isPaused());
    // An identifier that was never registered answers false.
    EXPECT_FALSE(stops.resume(std::string("other")));

    // Once begun, the start cannot be withdrawn; a stop is needed.
    EXPECT_FALSE(stops.start(id)->isWithdrawn());
    // The start is begun as the job line would begin it. From then on withdraw answers false and
    // leaves the token alone.
    ASSERT_TRUE(stops.start(id)->begin());
    EXPECT_FALSE(stops.withdraw(id));
    EXPECT_FALSE(token->isCancelled());
    EXPECT_FALSE(stops.wasStopped(id));
    EXPECT_TRUE(stops.stop(id));
    EXPECT_TRUE(token->isCancelled());
    EXPECT_TRUE(stops.wasStopped(id));
    EXPECT_TRUE(stops.end(id));
    // The first end used up the stop mark.
    EXPECT_FALSE(stops.end(id));
    EXPECT_FALSE(stops.wasStopped(id));
}

TEST(OperationStopsTest, AWithdrawnWaitingJobHasItsStartWithdrawnAndItsTokenCancelled) {
    OperationStops stops;
    stops.registerJob(id);
    auto token = newToken();
    // The token is given but the start has not begun, so withdraw can still take the job back.
    ASSERT_TRUE(stops.begin(id, token));  // a fresh token waits in the job line
    const auto start = stops.start(id);
    EXPECT_TRUE(stops.withdraw(id));
    EXPECT_TRUE(start->isWithdrawn());
    EXPECT_TRUE(token->isCancelled());
    EXPECT_TRUE(stops.wasStopped(id));
    // A withdrawn start can no longer begin.
    EXPECT_FALSE(start->begin());
}

TEST(OperationStopsTest, APauseMarkOutlivesASuspendedRun) {
    OperationStops stops;
    // suspend of an unknown identifier does not register it.
    stops.suspend(id);  // unknown: nothing happens
    EXPECT_EQ(stops.start(id), nullptr);

    stops.registerJob(id);
    auto first = newToken();
    ASSERT_TRUE(stops.begin(id, first));
    EXPECT_TRUE(stops.pause(id));
    stops.suspend(id);
    // Requests while suspended reach no token, but the marks stay.
    EXPECT_TRUE(stops.resume(id));
    EXPECT_TRUE(first->isPaused());
    // The new pause mark is applied to the second token when it begins.
    EXPECT_TRUE(stops.pause(id));
    auto second = newToken();
    ASSERT_TRUE(stops.begin(id, second));
    EXPECT_TRUE(second->pausedBy().contains(Holder::person));
    // false because the job was paused, not stopped; end also forgets the start.
    EXPECT_FALSE(stops.end(id));
    EXPECT_EQ(stops.start(id), nullptr);
}

}  // namespace
}  // namespace kavri::operationstopstest
