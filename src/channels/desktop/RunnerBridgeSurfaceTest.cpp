/*
 * Tests the C bridge and the save dialog with C callbacks that record, under one mutex, each
 * channel, context, byte copy and count they receive. Each test drains this shared record with
 * takeCalls before acting. The panel callbacks also keep the answer callback they were given, so a
 * test can play the runner answering later, from another thread, twice, or with a context it never
 * received.
 */
#include "channels/desktop/RunnerBridgeSurface.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/desktop/RunnerSaveDialog.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::runnerbridgesurfacetest {
namespace {

// What the runner's C callbacks saw.
struct RunnerCall {
    std::string channel;  // or the suggested name of a save request
    // Null for send calls, which carry no context.
    void* context;
    std::vector<std::uint8_t> bytes;
    // The count as passed, kept apart from bytes so that an empty message's 0 is checked directly.
    std::intptr_t count;
    // True when the pointer was null; save requests always set it and carry no bytes.
    bool bytesAbsent;
};

std::mutex callsLock;
std::vector<RunnerCall> calls;
// The answer callback the last panel received, which choose passes as RunnerSaveDialog::answered;
// tests call it to act as the runner.
RunnerSaveAnswerCallback lastAnswer = nullptr;

// Returns and clears the record under the lock, so a test that calls it first starts from an empty
// list.
std::vector<RunnerCall> takeCalls() {
    std::lock_guard guard(callsLock);
    return std::exchange(calls, {});
}

// Copies the bytes at once, since the bridge's buffer is only valid during the call.
extern "C" void runnerSend(const char* channel, const std::uint8_t* bytes, std::intptr_t count) {
    std::lock_guard guard(callsLock);
    calls.push_back({channel, nullptr,
                     bytes ? std::vector(bytes, bytes + count) : std::vector<std::uint8_t>{}, count,
                     bytes == nullptr});
}

extern "C" void runnerReply(void* context, const std::uint8_t* bytes, std::intptr_t count) {
    std::lock_guard guard(callsLock);
    calls.push_back({"", context,
                     bytes ? std::vector(bytes, bytes + count) : std::vector<std::uint8_t>{}, count,
                     bytes == nullptr});
}

// The prefix tells which attached panel a request reached.
extern "C" void firstPanel(const char* name, void* context, RunnerSaveAnswerCallback answered) {
    std::lock_guard guard(callsLock);
    calls.push_back({std::string("first:") + name, context, {}, 0, true});
    lastAnswer = answered;
}

extern "C" void secondPanel(const char* name, void* context, RunnerSaveAnswerCallback answered) {
    std::lock_guard guard(callsLock);
    calls.push_back({std::string("second:") + name, context, {}, 0, true});
    lastAnswer = answered;
}

// A panel that answers before it returns, as a runner with a modal panel does.
extern "C" void modalPanel(const char*, void* context, RunnerSaveAnswerCallback answered) {
    // Answering inside the request works only because choose registers the completion before
    // calling the panel.
    answered(context, "/home/person/Notes.md");
}

using Bytes = RunnerBridgeSurface::Bytes;

TEST(RunnerBridgeSurfaceTest, SendPassesChannelBytesAndCount) {
    takeCalls();
    const auto send = RunnerBridgeSurface::send(runnerSend);
    const Bytes bytes{1, 2, 3};
    // Three bytes go out with count 3; the empty message goes out with count 0.
    send("dk.ulvmarkhaven.kavri.desktop/backend_events", bytes);
    send("empty", Bytes{});
    const auto seen = takeCalls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].channel, "dk.ulvmarkhaven.kavri.desktop/backend_events");
    EXPECT_EQ(seen[0].bytes, bytes);
    EXPECT_EQ(seen[0].count, 3);
    EXPECT_EQ(seen[1].channel, "empty");
    EXPECT_EQ(seen[1].count, 0);
}

TEST(RunnerBridgeSurfaceTest, IncomingMessagesAndTheirReplies) {
    takeCalls();
    int context = 0;
    const std::uint8_t incoming[] = {7, 8, 9};
    std::vector<std::pair<std::string, Bytes>> handled;
    RunnerBridgeSurface::Reply kept;
    // Keeps the latest reply closure, to call after message has returned.
    const auto handle = [&](const std::string& channel, Bytes bytes,
                            RunnerBridgeSurface::Reply reply) {
        handled.emplace_back(channel, std::move(bytes));
        kept = std::move(reply);
    };
    RunnerBridgeSurface::message("calls", incoming, 3, &context, runnerReply, handle);
    // A null pointer with length 5 gives an empty message, not a read of five bytes.
    RunnerBridgeSurface::message("absent", nullptr, 5, &context, runnerReply, handle);
    // Length 0 with a real pointer gives no bytes, and the channel's trailing ill-formed byte
    // comes back as the three-byte replacement character.
    RunnerBridgeSurface::message("bad \xff", incoming, 0, &context, runnerReply, handle);
    ASSERT_EQ(handled.size(), 3u);
    EXPECT_EQ(handled[0], (std::pair<std::string, Bytes>("calls", {7, 8, 9})));
    EXPECT_EQ(handled[1], (std::pair<std::string, Bytes>("absent", {})));
    EXPECT_EQ(handled[2], (std::pair<std::string, Bytes>("bad \xef\xbf\xbd", {})));
    // Nothing reaches the reply callback until a kept reply is called.
    EXPECT_TRUE(takeCalls().empty());

    // The reply may come later and from another thread; an empty one has count 0.
    std::thread([&] { kept(Bytes{}); }).join();
    // Both replies go through the third message's closure, so both carry the same context.
    std::thread([&] { kept(Bytes{4, 5}); }).join();
    const auto replies = takeCalls();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].context, &context);
    EXPECT_EQ(replies[0].count, 0);
    EXPECT_EQ(replies[1].bytes, (Bytes{4, 5}));
    EXPECT_EQ(replies[1].count, 2);
}

TEST(RunnerBridgeSurfaceTest, NegativeCountOrAbsentChannelIsAnsweredEmptyWithoutTheHandler) {
    takeCalls();
    testing::CapturedLog log;
    int context = 0;
    const std::uint8_t incoming[] = {1};
    int handled = 0;
    const auto handle = [&](const std::string&, Bytes, RunnerBridgeSurface::Reply) { ++handled; };
    // A length of -1 and then a null channel: each is refused before the handler, with one empty
    // reply to the same context and one warning.
    RunnerBridgeSurface::message("calls", incoming, -1, &context, runnerReply, handle);
    RunnerBridgeSurface::message(nullptr, incoming, 1, &context, runnerReply, handle);
    EXPECT_EQ(handled, 0);
    const auto replies = takeCalls();
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.context, &context);
        EXPECT_EQ(reply.count, 0);
    }
    EXPECT_EQ(log.count("runner: message with a negative length refused"), 1u);
    EXPECT_EQ(log.count("runner: message without a channel refused"), 1u);
}

// Collects every value a completion receives, so a test sees how often and with what a request
// completed.
struct Completions {
    std::vector<std::optional<std::filesystem::path>> seen;
    RunnerSaveDialog::Completion completion() {
        return
            [this](std::optional<std::filesystem::path> path) { seen.push_back(std::move(path)); };
    }
};

// With no panel attached, choose completes synchronously with none and calls no runner callback.
TEST(RunnerSaveDialogTest, ChooseBeforeAttachCompletesAtOnceWithNothing) {
    takeCalls();
    RunnerSaveDialog dialog;
    Completions completions;
    dialog.choose("Notes.md", completions.completion());
    ASSERT_EQ(completions.seen.size(), 1u);
    EXPECT_FALSE(completions.seen[0]);
    EXPECT_TRUE(takeCalls().empty());
}

TEST(RunnerSaveDialogTest, AnswersCompleteTheirOwnRequestOnce) {
    takeCalls();
    testing::CapturedLog log;
    RunnerSaveDialog dialog;
    Completions first, second, third;
    dialog.attach(firstPanel);
    dialog.choose("Notes.md", first.completion());
    // Only the request made after this line goes to secondPanel; the first keeps its token and
    // completion.
    dialog.attach(secondPanel);  // later requests only: the first stays pending
    dialog.choose("Outline.md", second.completion());
    dialog.choose("Other.md", third.completion());
    const auto requests = takeCalls();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].channel, "first:Notes.md");
    EXPECT_EQ(requests[1].channel, "second:Outline.md");
    // Each request gets its own token.
    EXPECT_NE(requests[0].context, requests[1].context);

    // Cancelling the second request from another thread completes it with none.
    std::thread([&] { lastAnswer(requests[1].context, nullptr); }).join();
    lastAnswer(requests[0].context, "/home/person/Notes.md");
    // The previous answer took this token out of the table, so this repeat and the unknown context
    // below are each logged as no pending request and dropped.
    lastAnswer(requests[0].context, "/home/person/Again.md");  // a second answer
    lastAnswer(nullptr, "/tmp/x");
    lastAnswer(reinterpret_cast<void*>(std::uintptr_t{0xdead'beef}), "/tmp/y");

    ASSERT_EQ(first.seen.size(), 1u);
    EXPECT_EQ(first.seen[0], std::filesystem::path("/home/person/Notes.md"));
    ASSERT_EQ(second.seen.size(), 1u);
    EXPECT_FALSE(second.seen[0]);
    // None of the bad answers completed the third request.
    EXPECT_TRUE(third.seen.empty());
    EXPECT_EQ(log.count("runner: save answer for no pending request ignored"), 2u);
    EXPECT_EQ(log.count("runner: save answer without a request ignored"), 1u);

    // The third request still completes with its own token.
    lastAnswer(requests[2].context, nullptr);
    EXPECT_EQ(third.seen.size(), 1u);
}

TEST(RunnerSaveDialogTest, AnAnswerInsideTheRequestCompletes) {
    RunnerSaveDialog dialog;
    dialog.attach(modalPanel);
    Completions completions;
    dialog.choose("Notes.md", completions.completion());
    ASSERT_EQ(completions.seen.size(), 1u);
    EXPECT_EQ(completions.seen[0], std::filesystem::path("/home/person/Notes.md"));
}

}  // namespace
}  // namespace kavri::runnerbridgesurfacetest
