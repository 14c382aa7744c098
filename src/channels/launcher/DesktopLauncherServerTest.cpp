/*
 * Drives DesktopLauncherServer through a scripted relay stream. The fixture delivers raw text as
 * if the app had sent it. The tests then inspect what the server wrote back, whether the stream
 * closed, whether onEnd ran, and what the captured log holds.
 */
#include "channels/launcher/DesktopLauncherServer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "channels/launcher/DesktopLauncherLines.hpp"
#include "channels/relay/testing/ScriptedRelayStream.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::desktoplauncherservertest {
namespace {

using Kind = DesktopLauncherRequest::Kind;
using AnswerCase = DesktopLauncherAnswer::Case;

class DesktopLauncherServerTest : public ::testing::Test {
  protected:
    void TearDown() override { stream->end(); }

    void start(DesktopLauncherServer::Handlers handlers) {
        server = DesktopLauncherServer::make(stream, std::move(handlers));
        server->start([this] { ended = true; });
    }
    void hear(const std::string& text) {
        stream->deliver(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    testing::CapturedLog log;
    std::shared_ptr<testing::ScriptedRelayStream> stream =
        std::make_shared<testing::ScriptedRelayStream>();
    std::shared_ptr<DesktopLauncherServer> server;
    bool ended = false;
};

TEST_F(DesktopLauncherServerTest, LinesItCannotServeAreAnsweredUnknown) {
    std::vector<DesktopLauncherRequest> heard;
    start({{Kind::notice, [&](const DesktopLauncherRequest& request, auto reply) {
                heard.push_back(request);
                reply(DesktopLauncherAnswer::plain(AnswerCase::noticeRefused));
            }}});
    // Only the last line reaches the handler. "%41" is echoed decoded. "a+b" does not decode, so
    // it is echoed raw and then escaped. "notice" alone does not parse. logs and icon have no
    // handler. The empty line is answered with an empty word.
    hear("%41 x\na+b\nnotice\nlogs forget\nicon hide\n\nnotice hi%20there\n");
    EXPECT_EQ(stream->writtenText(),
              "unknown A\nunknown a%2Bb\nunknown notice\nunknown logs\nunknown icon\nunknown "
              "\nnotice refused\n");
    EXPECT_EQ(heard,
              std::vector<DesktopLauncherRequest>{DesktopLauncherRequest::notice("hi there")});
}

TEST_F(DesktopLauncherServerTest, RepliesAndEventsMayComeFromOtherThreads) {
    DesktopLauncherServer::Reply later;
    start({{Kind::start, [&](const DesktopLauncherRequest& request, auto reply) {
                EXPECT_EQ(request, DesktopLauncherRequest::start("kavri-cloud"));
                later = reply;
            }}});
    // The request is split across two chunks, and the line buffer joins them before parsing.
    hear("start kav");
    hear("ri-cloud\n");
    // The handler kept its reply and calls it later from another thread. The answer and both
    // events appear in the order they were sent.
    std::thread([&] {
        later(DesktopLauncherAnswer::started("kavri-cloud", 31));
        server->send(DesktopLauncherEvent::ended(31, "loader-failed"));
        server->send(DesktopLauncherEvent::open());
    }).join();
    EXPECT_EQ(stream->writtenText(),
              "started kavri-cloud 31\nended 31 cannot-load loader-failed\nopen\n");
}

TEST_F(DesktopLauncherServerTest, ALineTooLongClosesTheStream) {
    start({});
    // No unknown answer goes out for pick because the overlong tail in the same chunk throws
    // before any line of that chunk is heard.
    hear("pick\n" + std::string(DesktopLauncherLines::maximumLine + 1, 'x'));
    EXPECT_TRUE(stream->isClosed());
    EXPECT_TRUE(ended);
    EXPECT_EQ(stream->writtenText(), "");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"host: the app sent the launcher a line too long"});
}

TEST_F(DesktopLauncherServerTest, AFailedWriteIsLoggedAndTheStreamStaysOpen) {
    start({});
    stream->refuseWrites();
    hear("pick\n");
    server->send(DesktopLauncherEvent::quit());
    EXPECT_FALSE(stream->isClosed());
    // Two warnings are expected because both the unknown answer to pick and the quit event fail to
    // write.
    EXPECT_EQ(log.count("host: the launcher could not tell the app: "), 2u);
}

}  // namespace
}  // namespace kavri::desktoplauncherservertest
