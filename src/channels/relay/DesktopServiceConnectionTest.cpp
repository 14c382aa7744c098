/*
 * Tests DesktopServiceConnection with a fake hosting whose connects block until the test releases
 * one. This lets a connect be held open while a second caller is checked, and each program name
 * asked for is recorded.
 */
#include "channels/relay/DesktopServiceConnection.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "channels/relay/testing/ScriptedRelayStream.hpp"

namespace kavri::desktopserviceconnectiontest {
namespace {

using Names = std::vector<std::string>;

class FakeConnecting : public DesktopServiceConnecting {
  public:
    // Each connect blocks until the test releases it, then gives the next prepared client.
    std::shared_ptr<DesktopRelayClient> connect(const std::string& program) override {
        std::unique_lock guard(lock);
        asked.push_back(program);
        // Wakes waitForAsks, so the test learns that a connect has begun before it releases it.
        changed.notify_all();
        // released counts permits; each connect uses one, so the test can release ahead of a call
        // and that call's connect returns at once.
        changed.wait(guard, [&] { return released > 0; });
        --released;
        // Once the prepared clients run out, connect returns null, the same as an unreachable
        // service.
        auto client = clients.empty() ? nullptr : clients.front();
        if (!clients.empty()) clients.erase(clients.begin());
        return client;
    }
    void release() {
        std::lock_guard guard(lock);
        ++released;
        changed.notify_all();
    }
    void waitForAsks(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return asked.size() >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    Names asked;
    int released = 0;
    std::vector<std::shared_ptr<DesktopRelayClient>> clients;
};

// The client is started over a scripted stream, so it counts as live until the test ends that
// stream.
std::shared_ptr<DesktopRelayClient> startedClient(
    const std::shared_ptr<testing::ScriptedRelayStream>& stream) {
    auto client = DesktopRelayClient::make(stream);
    client->start();
    return client;
}

TEST(DesktopServiceConnectionTest, OneCallerConnectsOthersGetNoneAndAnEndedClientIsReplaced) {
    auto hosting = std::make_shared<FakeConnecting>();
    auto firstStream = std::make_shared<testing::ScriptedRelayStream>();
    auto secondStream = std::make_shared<testing::ScriptedRelayStream>();
    hosting->clients = {startedClient(firstStream), startedClient(secondStream)};
    DesktopServiceConnection connection("kavri-cloud", hosting);

    // Runs on another thread because its connect blocks until release.
    auto connecting = std::async(std::launch::async, [&] { return connection.current(); });
    hosting->waitForAsks(1);
    EXPECT_EQ(connection.current(), nullptr);  // at once, while the first connect runs
    hosting->release();
    const auto first = connecting.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(connection.current(), first);  // live: no new connect
    EXPECT_EQ(hosting->asked, Names{"kavri-cloud"});

    // Ending the stream ends the first client, so the next current connects again. The permit is
    // given first so that connect does not block the test thread.
    firstStream->end();
    hosting->release();
    const auto second = connection.current();
    EXPECT_NE(second, first);
    EXPECT_NE(second, nullptr);
    secondStream->end();
    hosting->release();  // no client left: this connect fails, and the next one tries again
    EXPECT_EQ(connection.current(), nullptr);
    hosting->release();
    EXPECT_EQ(connection.current(), nullptr);
    // Four connects in all: the first, the replacement, and two failed ones, each retried because
    // null was stored.
    EXPECT_EQ(hosting->asked.size(), 4u);
}

}  // namespace
}  // namespace kavri::desktopserviceconnectiontest
