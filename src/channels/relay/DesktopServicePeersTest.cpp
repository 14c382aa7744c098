#include "channels/relay/DesktopServicePeers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "channels/relay/DesktopEndpointBroker.hpp"
#include "channels/relay/DesktopHeldConnections.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"
#include "channels/relay/testing/ScriptedRelayStream.hpp"

namespace kavri {
namespace {

using Names = std::vector<std::string>;

TEST(DesktopServicePeersTest, GraphReadBothWays) {
    const struct {
        std::string program;
        Names served;
        Names reached;
    } cases[] = {
        {"kavri", {}, {"kavri-transport", "kavri-recordings"}},
        {"kavri-transport", {"kavri"}, {"kavri-recordings", "kavri-inference", "kavri-cloud"}},
        {"kavri-recordings", {"kavri", "kavri-transport"}, {"kavri-cloud"}},
        {"kavri-inference", {"kavri-transport"}, {"kavri-cloud"}},
        {"kavri-cloud", {"kavri-transport", "kavri-recordings", "kavri-inference"}, {}},
        {"kavri-launcher", {}, {}},
        {"kavri-unknown", {}, {}},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(DesktopServicePeers::served(example.program), example.served) << example.program;
        EXPECT_EQ(DesktopServicePeers::reached(example.program), example.reached)
            << example.program;
    }
}

// Records every ask and give; asks are answered by the test.
class EndpointBrokerTest : public ::testing::Test {
  protected:
    using Broker = DesktopEndpointBroker<std::string>;

    std::shared_ptr<Broker> broker = Broker::make(
        [this](const std::string& service, const std::string& peer, Broker::Reply reply) {
            std::lock_guard guard(lock);
            asks.push_back(service + ">" + peer);
            replies.push_back(std::move(reply));
        },
        [this](const std::string& peer, const std::string& endpoint, const std::string& service) {
            std::lock_guard guard(lock);
            gives.push_back(peer + "<" + endpoint + "@" + service);
        });
    std::mutex lock;
    Names asks;
    Names gives;
    std::vector<Broker::Reply> replies;
};

TEST_F(EndpointBrokerTest, LaterOfTwoStartsMakesTheHandoverAndEveryRestartAnother) {
    broker->started("kavri-cloud");
    EXPECT_TRUE(asks.empty());
    broker->started("kavri-inference");
    ASSERT_EQ(asks, Names{"kavri-cloud>kavri-inference"});
    replies[0]("cloud.sock");
    EXPECT_EQ(gives, Names{"kavri-inference<cloud.sock@kavri-cloud"});

    broker->started("kavri-transport");  // reaches the cloud and the inference program
    EXPECT_EQ(asks, (Names{"kavri-cloud>kavri-inference", "kavri-inference>kavri-transport",
                           "kavri-cloud>kavri-transport"}));
    broker->started("kavri-cloud");  // again: to every started peer, in graph order
    EXPECT_EQ(Names(asks.begin() + 3, asks.end()),
              (Names{"kavri-cloud>kavri-transport", "kavri-cloud>kavri-inference"}));
}

TEST_F(EndpointBrokerTest, NoEndpointNoHandoverAndALoneStartAsksNothing) {
    broker->started("kavri-transport");
    EXPECT_TRUE(asks.empty());
    broker->started("kavri");
    ASSERT_EQ(asks, Names{"kavri-transport>kavri"});
    // The reply comes later, from another thread, without an endpoint.
    std::thread([reply = replies[0]] { reply(std::nullopt); }).join();
    EXPECT_TRUE(gives.empty());
}

class FakeConnecting : public DesktopServiceConnecting {
  public:
    // Each connect blocks until the test releases it, then gives the next prepared client.
    std::shared_ptr<DesktopRelayClient> connect(const std::string& program) override {
        std::unique_lock guard(lock);
        asked.push_back(program);
        changed.notify_all();
        changed.wait(guard, [&] { return released > 0; });
        --released;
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

    auto connecting = std::async(std::launch::async, [&] { return connection.current(); });
    hosting->waitForAsks(1);
    EXPECT_EQ(connection.current(), nullptr);  // at once, while the first connect runs
    hosting->release();
    const auto first = connecting.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(connection.current(), first);  // live: no new connect
    EXPECT_EQ(hosting->asked, Names{"kavri-cloud"});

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
    EXPECT_EQ(hosting->asked.size(), 4u);
}

TEST(DesktopHeldConnectionsTest, HoldsEachObjectOnceUntilDropped) {
    DesktopHeldConnections<int> held;
    auto one = std::make_shared<int>(1);
    auto two = std::make_shared<int>(1);
    held.hold(one);
    held.hold(one);
    held.hold(two);
    EXPECT_EQ(held.all().size(), 2u);
    held.drop(one);
    held.drop(one);
    ASSERT_EQ(held.all().size(), 1u);
    EXPECT_EQ(held.all()[0], two);
}

}  // namespace
}  // namespace kavri
