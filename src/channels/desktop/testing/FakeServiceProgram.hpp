#pragma once
// For tests: a service program's relay host over a real socket pair with the client end that
// the app would hold, a hosting that hands that client out, and a collector of items that arrive on
// other threads.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channels/relay/DesktopFileHandleStream.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopServiceHosting.hpp"
#include "platform/system/UnixSockets.hpp"

namespace kavri::testing {

// Only to catch hangs.
inline constexpr auto hangBound = std::chrono::seconds(60);

// Items that arrive on other threads, awaited by count.
template <typename Item>
class Arrivals {
  public:
    void add(Item item) {
        {
            std::lock_guard guard(lock_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    std::vector<Item> await(std::size_t count) {
        std::unique_lock guard(lock_);
        EXPECT_TRUE(changed_.wait_for(guard, hangBound, [&] { return items_.size() >= count; }))
            << "waited for " << count << ", have " << items_.size();
        return items_;
    }
    std::vector<Item> now() {
        std::lock_guard guard(lock_);
        return items_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Item> items_;
};

// A service program's relay host on one end of a socket pair, with the bridge's client on the
// other. Calls are recorded as "channel method arguments" and answered by answerFor (result(true)
// unless set before the first call); listens are recorded as "channel arguments" and refused by
// refuseListen. The handlers run on the connections' delivery threads, which may outlive this
// object by a moment, so they hold the state they touch, never the object; the destructor waits
// until both ends have ended, so nothing runs handlers or logs afterwards.
struct FakeProgram {
    struct State {
        std::function<DesktopChannelAnswer(const std::string& method)> answerFor =
            [](const std::string&) { return DesktopChannelAnswer::result(Json(true)); };
        // The refusal of a listen, none when accepted (every one unless set before it).
        std::function<std::optional<DesktopChannelError>(const std::string& channel,
                                                         const std::optional<Json>& arguments)>
            refuseListen = [](const std::string&, const std::optional<Json>&) {
                return std::optional<DesktopChannelError>();
            };
        Arrivals<std::string> calls;
        Arrivals<std::string> listens;
        Arrivals<bool> ended;
        Arrivals<bool> hostEnded;
    };

    FakeProgram() {
        auto [near, far] = UnixSockets::pair();
        host =
            DesktopRelayHost::make(DesktopFileHandleStream::overSocket(std::move(far), "t.host"));
        host->start(
            [state = state](const std::string& channel, const std::string& method,
                            std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
                state->calls.add(channel + " " + method + " " +
                                 (arguments ? arguments->dump() : "-"));
                reply(state->answerFor(method));
            },
            [state = state](const std::string& channel, std::optional<Json> arguments) {
                state->listens.add(channel + " " + (arguments ? arguments->dump() : "-"));
                return state->refuseListen(channel, arguments);
            },
            {}, [state = state] { state->hostEnded.add(true); });
        client = DesktopRelayClient::make(
            DesktopFileHandleStream::overSocket(std::move(near), "t.client"));
        client->start([state = state] { state->ended.add(true); });
    }
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;
    ~FakeProgram() { end(); }
    // Closes the client and waits until both ends have ended.
    void end() {
        client->close();
        ended.await(1);
        state->hostEnded.await(1);
    }

    std::shared_ptr<State> state = std::make_shared<State>();
    std::function<DesktopChannelAnswer(const std::string& method)>& answerFor = state->answerFor;
    Arrivals<std::string>& calls = state->calls;
    Arrivals<std::string>& listens = state->listens;
    Arrivals<bool>& ended = state->ended;
    std::shared_ptr<DesktopRelayHost> host;
    std::shared_ptr<DesktopRelayClient> client;
};

// Connects every program name to one client (null: nothing can be reached); set the client
// before handing the hosting out.
struct OneClientHosting : DesktopServiceConnecting {
    std::shared_ptr<DesktopRelayClient> client;
    std::shared_ptr<DesktopRelayClient> connect(const std::string&) override { return client; }
};

}  // namespace kavri::testing
