/*
 * Tests the endpoint broker with string endpoints. The fixture records each ask as service>peer
 * and each give as peer<endpoint@service, and it keeps every ask's reply so a test can answer it
 * later or from another thread.
 */
#include "channels/relay/DesktopEndpointBroker.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavri::desktopendpointbrokertest {
namespace {

using Names = std::vector<std::string>;

// Records every ask and give; asks are answered by the test.
class EndpointBrokerTest : public ::testing::Test {
  protected:
    using Broker = DesktopEndpointBroker<std::string>;

    // Both callbacks take the lock because a reply, and so a give, may come from another thread.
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
    // Inference starting while the cloud program is already started yields exactly one ask, for
    // the cloud's endpoint for inference.
    broker->started("kavri-inference");
    ASSERT_EQ(asks, Names{"kavri-cloud>kavri-inference"});
    // Answering with an endpoint turns that ask into exactly one give.
    replies[0]("cloud.sock");
    EXPECT_EQ(gives, Names{"kavri-inference<cloud.sock@kavri-cloud"});

    broker->started("kavri-transport");  // reaches the cloud and the inference program
    EXPECT_EQ(asks, (Names{"kavri-cloud>kavri-inference", "kavri-inference>kavri-transport",
                           "kavri-cloud>kavri-transport"}));
    // Names stay started, so the cloud's restart asks again for each peer it serves that has
    // started; asks 0 to 2 are left over from before.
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

}  // namespace
}  // namespace kavri::desktopendpointbrokertest
