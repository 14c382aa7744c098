/*
 * Tests the launcher client against a scripted stream: say feeds launcher lines in, and
 * expectWritten checks every byte the client has written so far. The fixture's waits are 200ms and
 * 300ms, so time-outs are short. Checks made right after say rely on the line having been handled
 * by the time deliver returns.
 */
#include "channels/launcher/DesktopLauncherClient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "channels/launcher/DesktopLauncherLines.hpp"
#include "channels/relay/testing/ScriptedRelayStream.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::desktoplauncherclienttest {
namespace {

using namespace std::chrono_literals;
using Event = DesktopLauncherEvent;

class DesktopLauncherClientTest : public ::testing::Test {
  protected:
    // Ending the stream ends the client, so no blocking call of a test is left waiting for an
    // answer.
    void TearDown() override { stream->end(); }

    // The launcher says line (a newline is added).
    void say(const std::string& line) {
        const std::string text = line + "\n";
        // The bytes of the text, newline included.
        stream->deliver(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Waits until exactly these lines (each ended by a newline) have been written in all.
    void expectWritten(const std::string& lines) {
        // Waits by byte count, then compares the whole text, so an extra or reordered line fails.
        EXPECT_TRUE(stream->awaitWritten(lines.size()));
        EXPECT_EQ(stream->writtenText(), lines);
    }

    testing::CapturedLog log;
    std::shared_ptr<testing::ScriptedRelayStream> stream =
        std::make_shared<testing::ScriptedRelayStream>();
    std::vector<Event> heard;
    // Answer wait 200ms, forgetLogs wait 300ms; heard events are collected in order.
    std::shared_ptr<DesktopLauncherClient> client = DesktopLauncherClient::make(
        stream, [this](const Event& event) { heard.push_back(event); }, {200ms, 300ms});
};

TEST_F(DesktopLauncherClientTest, EachKindHasOneOpenRequestAndAnswersGoToTheOldest) {
    std::vector<std::optional<std::filesystem::path>> saved;
    std::vector<bool> placed;
    // Arguments are escaped on the wire: a space becomes %20 and "/" becomes %2F.
    client->save("a b.txt", [&](auto path) { saved.push_back(path); });
    client->save("second", [&](auto path) { saved.push_back(path); });
    client->place("/tmp/x y", [&](bool done) { placed.push_back(done); });
    // Only the first save and the place are written; "save second" waits behind the open save.
    expectWritten("save a%20b.txt\nplace %2Ftmp%2Fx%20y\n");

    say("saved %2Fhome%2Fa%20b.txt");
    // Answering the first save is what writes the second.
    expectWritten("save a%20b.txt\nplace %2Ftmp%2Fx%20y\nsave second\n");
    say("placed");
    // "cancelled" is taken as an answer of the save kind and goes to the second save, which gets
    // none.
    say("cancelled");
    EXPECT_EQ(saved, (std::vector<std::optional<std::filesystem::path>>{
                         std::filesystem::path("/home/a b.txt"), std::nullopt}));
    EXPECT_EQ(placed, std::vector<bool>{true});

    // No save is open now, so this and the unasked "started" are both logged as answered nothing
    // asked.
    say("cancelled");
    say("started kavri-cloud 12");
    // Neither an event nor an answer: logged as unknown.
    say("what now");
    // Icon events go to heard, in order.
    say("open");
    say("quit");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"host: the program launcher answered nothing asked",
                                        "host: the program launcher answered nothing asked",
                                        "host: the program launcher said something unknown"}));
    EXPECT_EQ(heard, (std::vector<Event>{Event::open(), Event::quit()}));
}

TEST_F(DesktopLauncherClientTest, TwoNoticesFromTwoThreadsEachGetTheirOwnAnswer) {
    auto first = std::async(std::launch::async, [&] { return client->showNotice("one"); });
    // Waiting for the first write makes the first request surely the oldest of its kind.
    expectWritten("notice one\n");
    auto second = std::async(std::launch::async, [&] { return client->showNotice("two"); });
    // The second waits behind the first, unwritten, until the first is answered.
    say("notice shown");
    expectWritten("notice one\nnotice two\n");
    // The refusal goes to the second, now oldest, request, so results follow the order of the
    // requests.
    say("notice refused");
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second.get());
}

TEST_F(DesktopLauncherClientTest, ATimedOutRequestHoldsLaterOnesOfItsKind) {
    // Blocks for the whole 200ms answer wait; the request stays open afterwards.
    EXPECT_FALSE(client->showNotice("one"));  // nobody answers within the wait
    auto second = std::async(std::launch::async, [&] { return client->showNotice("two"); });
    // The late answer belongs to the first; only then is the second written.
    EXPECT_EQ(stream->writtenText(), "notice one\n");
    // This late answer is taken by the timed-out first request, which frees the queue.
    say("notice shown");
    expectWritten("notice one\nnotice two\n");
    say("notice shown");
    EXPECT_TRUE(second.get());
}

TEST_F(DesktopLauncherClientTest, BlockingOperationsReadTheirAnswers) {
    struct Row {
        std::function<std::string()> call;
        std::string line;
        std::string answer;
        std::string result;
    };
    // Both helpers turn results into strings so that every row has the same shape.
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    const auto text = [](const std::optional<std::string>& value) {
        return value ? *value : std::string("none");
    };
    // Each row holds a call, the line it must write, the launcher's answer and the expected
    // result; answers of another case, such as "autostart failed" or "unknown browse", must give
    // none or false.
    const Row rows[] = {
        {[&] { return flag(client->showIcon("K", "Open K", "Quit")); }, "icon K Open%20K Quit",
         "icon shown", "true"},
        {[&] { return flag(client->showIcon("K", "o", "q")); }, "icon K o q", "icon refused",
         "false"},
        {[&] { return text(client->autostartStatus()); }, "autostart", "autostart enabled",
         "enabled"},
        {[&] { return text(client->autostartStatus()); }, "autostart", "autostart failed", "none"},
        {[&] { return client->setAutostart(true); }, "autostart on", "autostart notRegistered",
         "notRegistered"},
        {[&] { return flag(client->browse("https://a.dk")); }, "browse https%3A%2F%2Fa.dk",
         "browse opened", "true"},
        {[&] { return flag(client->browse("x")); }, "browse x", "unknown browse", "false"},
        {[&] {
             // logs takes the caller's 1s timeout rather than the answer wait.
             const auto lines = client->logs(1s);
             // Gives the line count and the last line: "logs lines a%20b  c" must yield three
             // lines ending in "c", so the two spaces count as an empty middle line.
             return lines ? std::to_string(lines->size()) + lines->back() : "none";
         },
         "logs", "logs lines a%20b  c", "3c"},
        {[&] { return flag(client->forgetLogs()); }, "logs forget", "logs forgotten", "true"},
        {[&] {
             client->hideIcon();
             return std::string("done");
         },
         "icon hide", "icon hidden", "done"},
    };
    std::string written;
    for (const auto& row : rows) {
        // Each call runs on its own thread because it blocks until say answers it.
        auto result = std::async(std::launch::async, row.call);
        // written accumulates every row's line, since expectWritten compares the whole text.
        written += row.line + "\n";
        expectWritten(written);
        say(row.answer);
        EXPECT_EQ(result.get(), row.result) << row.line;
    }
}

TEST_F(DesktopLauncherClientTest, SetAutostartThrowsOnAnyOtherOutcome) {
    auto failed = std::async(std::launch::async, [&] { return client->setAutostart(false); });
    expectWritten("autostart off\n");
    // "autostart failed" is no autostart status, so setAutostart throws.
    say("autostart failed");
    EXPECT_THROW(failed.get(), CompanionBackendError);
    // No answer within the wait.
    EXPECT_THROW(client->setAutostart(true), CompanionBackendError);
}

TEST_F(DesktopLauncherClientTest, LaunchGivesAHandleWhoseEndIsReportedOnce) {
    auto launched =
        std::async(std::launch::async, [&] { return client->launch("/opt/kavri/kavri-cloud"); });
    expectWritten("start kavri-cloud\n");
    say("started kavri-cloud 77");
    const auto handle = launched.get();
    const auto* started = dynamic_cast<DesktopLauncherClient::Started*>(handle.get());
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->program(), "kavri-cloud");
    EXPECT_EQ(started->pid(), 77u);

    std::vector<std::string> ends;
    client->watch(handle, [&](DesktopProgramEnd) { ends.push_back("first"); });
    // Replaces the first watch, so "first" must never be recorded.
    client->watch(handle, [&](DesktopProgramEnd end) {
        ends.push_back(end == DesktopProgramEnd::ended() ? "ended" : "other");
    });
    // A handle that launch did not create is ignored, so "x" never appears.
    client->watch(std::make_shared<DesktopStartedProgram>(), [&](auto) { ends.push_back("x"); });
    say("ended 77");
    // The repeated end finds the program no longer running and calls nothing.
    say("ended 77");
    EXPECT_EQ(ends, std::vector<std::string>{"ended"});
    // Known ends are given at once.
    client->watch(handle, [&](DesktopProgramEnd) { ends.push_back("again"); });
    EXPECT_EQ(ends, (std::vector<std::string>{"ended", "again"}));
}

TEST_F(DesktopLauncherClientTest, AnEndBeforeItsStartedAnswerIsKept) {
    auto launched = std::async(std::launch::async, [&] { return client->launch("kavri-cloud"); });
    expectWritten("start kavri-cloud\n");
    // The end comes before the "started" answer, and "0042" must match pid 42.
    say("ended 0042 cannot-load illegal-instruction");
    say("started kavri-cloud 42");
    const auto handle = launched.get();
    std::optional<DesktopProgramEnd> end;
    // The kept end was attached to the handle, so watch reports it at once.
    client->watch(handle, [&](DesktopProgramEnd reported) { end = reported; });
    EXPECT_EQ(end, DesktopProgramEnd::cannotLoad("illegal-instruction"));
}

TEST_F(DesktopLauncherClientTest, LaunchThrowsUnlessStarted) {
    for (const std::string answer : {"refused kavri-cloud", "unknown start"}) {
        // Taken before the launch starts: the request may be written before the next line runs.
        const std::size_t before = stream->writtenText().size();
        auto launched =
            std::async(std::launch::async, [&] { return client->launch("kavri-cloud"); });
        // Waits for at least one new byte; on the second pass the first start was already
        // answered, so this start is written at once.
        EXPECT_TRUE(stream->awaitWritten(before + 1));
        // Both are start answers other than "started".
        say(answer);
        EXPECT_THROW(launched.get(), CompanionBackendError) << answer;
    }
    // Nobody answers within the 200ms wait.
    EXPECT_THROW(client->launch("kavri-cloud"), CompanionBackendError);  // no answer in time
}

TEST_F(DesktopLauncherClientTest, PickedNamesAreGivenOnce) {
    std::optional<std::filesystem::path> picked;
    client->pick([&](auto path) { picked = path; });
    expectWritten("pick\n");
    say("picked %2Fhome%2Fa%2Frec.m4a Morning%20talk");
    EXPECT_EQ(picked, std::filesystem::path("/home/a/rec.m4a"));
    // The name comes from the answer's second word, unescaped.
    EXPECT_EQ(client->pickedName("/home/a/rec.m4a"), "Morning talk");
    // A picked name is handed out only once.
    EXPECT_EQ(client->pickedName("/home/a/rec.m4a"), std::nullopt);
    client->pick([&](auto path) { picked = path; });
    // The first pick was answered, so this one was written at once; the cancel gives none.
    say("pick cancelled");
    EXPECT_EQ(picked, std::nullopt);
}

TEST_F(DesktopLauncherClientTest, TheEndAnswersEverythingAndLaterRequestsAtOnce) {
    auto launched = std::async(std::launch::async, [&] { return client->launch("kavri-cloud"); });
    expectWritten("start kavri-cloud\n");
    say("started kavri-cloud 5");
    const auto handle = launched.get();
    std::optional<DesktopProgramEnd> end;
    client->watch(handle, [&](DesktopProgramEnd reported) { end = reported; });

    std::vector<std::string> answers;
    client->save("a", [&](auto path) { answers.push_back(path ? "saved" : "none"); });
    // Waits unwritten behind "save a"; only "save a" and the place reach the stream.
    client->save("b", [&](auto path) { answers.push_back(path ? "saved" : "none"); });
    client->place("/p", [&](bool done) { answers.push_back(done ? "placed" : "not placed"); });
    const std::size_t written = stream->writtenText().size();
    // Ends the client: all three requests get none and the watched program is reported as ended.
    stream->end();
    std::sort(answers.begin(), answers.end());  // kinds are answered in no given order
    EXPECT_EQ(answers, (std::vector<std::string>{"none", "none", "not placed"}));
    EXPECT_EQ(end, DesktopProgramEnd::ended());
    // ended() logs exactly once.
    EXPECT_EQ(log.count("host: the program launcher ended"), 1u);

    // Gone: answered at once, nothing written.
    EXPECT_FALSE(client->showIcon("K", "o", "q"));
    // Answered on this thread inside save, so back() can be checked without waiting.
    client->save("c", [&](auto path) { answers.push_back(path ? "saved" : "late none"); });
    EXPECT_EQ(answers.back(), "late none");
    EXPECT_THROW(client->launch("kavri-cloud"), CompanionBackendError);
    // Nothing is written after the end.
    EXPECT_EQ(stream->writtenText().size(), written);
}

TEST_F(DesktopLauncherClientTest, ALineTooLongOrAFailedWriteEndsTheClient) {
    // One byte over the limit, with no newline.
    std::vector<std::uint8_t> tooLong(DesktopLauncherLines::maximumLine + 1, 'x');
    stream->deliver(tooLong);
    // Closed already inside deliver.
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"host: the program launcher sent a line too long",
                                        "host: the program launcher ended"}));
    // Gone: false at once rather than after the answer wait.
    EXPECT_FALSE(client->showNotice("x"));

    auto other = std::make_shared<testing::ScriptedRelayStream>();
    // Every write to this stream fails.
    other->refuseWrites();
    // A null heard is allowed.
    const auto failing = DesktopLauncherClient::make(other, nullptr);
    std::optional<bool> placed;
    // The place is written at once, the write fails, the stream closes and ended() answers with
    // false before place returns.
    failing->place("/p", [&](bool done) { placed = done; });
    EXPECT_TRUE(other->isClosed());
    EXPECT_EQ(placed, false);
}

}  // namespace
}  // namespace kavri::desktoplauncherclienttest
