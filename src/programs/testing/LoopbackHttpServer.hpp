#pragma once
// A cpp-httplib server on a free port of the loopback interface, for the stand-ins of the tests
// and benchmarks: it serves on a thread of its own from its construction to its destruction.
// Test-only; address() may be called from any thread.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kavri::testing {

class LoopbackHttpServer {
  public:
    // Lets setUp give the server its handlers and options, then serves. A stand-in holds it as
    // its last member, so that it stops before anything its handlers use goes.
    explicit LoopbackHttpServer(const std::function<void(httplib::Server&)>& setUp) {
        setUp(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() ends only a server that has begun to listen: one stopped sooner would listen on
        // and its thread would never end.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackHttpServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:" and the port.
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace kavri::testing
