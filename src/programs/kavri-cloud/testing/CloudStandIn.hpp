#pragma once
// A cpp-httplib server standing in for the OpenRouter service in the real-process tests of the
// programs that reach it through the cloud program (the test build's KAVRI_TEST_CLOUD_BASE).

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system/CountingSignal.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/testing/LoopbackHttpServer.hpp"

namespace kavri::testing {

// The stand-in of the OpenRouter service on the loopback interface. Answers every POST with
// {"answer": n} (n counting the requests), the set answer instead when one is set, and 401 for a
// key holding "rejected". Test-only; its members may be called from any thread.
class CloudStandIn {
  public:
    // Bodies it holds: until the test lets it answer, or answering a byte at a time until the
    // client goes.
    static constexpr std::string_view heldBody = R"({"messages":[],"hold":true})";
    static constexpr std::string_view streamedBody = R"({"messages":[],"stream":true})";
    // Bodies it answers with a redirection, and with one byte more than the program takes.
    static constexpr std::string_view redirectedBody = R"({"messages":[],"redirect":true})";
    static constexpr std::string_view oversizeBody = R"({"messages":[],"oversize":true})";

    struct Seen {
        std::string path;
        std::string authorization;
        std::string contentType;
        std::string body;
    };

    CloudStandIn()
        : server_([this](httplib::Server& server) {
              server.Post(".*", [this](const httplib::Request& request,
                                       httplib::Response& response) { answer(request, response); });
              // Headers and body leave in separate writes: without this, each answer waits out
              // the client's delayed acknowledgement.
              server.set_tcp_nodelay(true);
          }) {}
    // Held answers are let go, so that the server's end waits for none of them.
    ~CloudStandIn() {
        for (int i = 0; i < 8; ++i) gate_.release();
    }

    std::string base() const { return server_.address() + "/api/v1"; }
    std::vector<Seen> seen() {
        MutexLock guard(lock_);
        return seen_;
    }
    bool awaitRequest() { return arrived_.tryAcquireFor(patience_); }
    bool awaitClientGone() { return gone_.tryAcquireFor(patience_); }
    void letOneAnswer() { gate_.release(); }
    // Whether every later request is held as the held body is, until the test lets it answer.
    void holdEvery(bool hold) {
        MutexLock guard(lock_);
        holdEvery_ = hold;
    }
    // The body every later request is answered with (status 200).
    void answerWith(std::string body) {
        MutexLock guard(lock_);
        answer_ = std::move(body);
    }

  private:
    void answer(const httplib::Request& request, httplib::Response& response) {
        const Seen seen{request.path, request.get_header_value("Authorization"),
                        request.get_header_value("Content-Type"), request.body};
        std::size_t count = 0;
        std::optional<std::string> set;
        bool held = seen.body == heldBody;
        {
            MutexLock guard(lock_);
            seen_.push_back(seen);
            count = seen_.size();
            set = answer_;
            held = held || holdEvery_;
        }
        arrived_.release();
        if (held) gate_.tryAcquireFor(patience_);
        if (seen.body == streamedBody) {
            response.set_chunked_content_provider(
                "application/json", [this](std::size_t, httplib::DataSink& sink) {
                    if (!sink.write(" ", 1)) {
                        gone_.release();
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return true;
                });
            return;
        }
        if (seen.body == redirectedBody) {
            response.set_redirect("/api/v1/elsewhere", 307);
            return;
        }
        if (seen.body == oversizeBody) {
            response.set_content(std::string(16 * 1024 * 1024 + 1, ' '), "application/json");
            return;
        }
        if (seen.authorization.find("rejected") != std::string::npos) {
            response.status = 401;
            response.set_content(R"({"error":"key"})", "application/json");
            return;
        }
        response.set_content(set.value_or(R"({"answer":)" + std::to_string(count) + "}"),
                             "application/json");
    }

    // A bound that only a hang exceeds.
    static constexpr std::chrono::seconds patience_{30};
    Mutex lock_;
    std::vector<Seen> seen_ GUARDED_BY(lock_);
    std::optional<std::string> answer_ GUARDED_BY(lock_);
    bool holdEvery_ GUARDED_BY(lock_) = false;
    CountingSignal arrived_;
    CountingSignal gate_;
    CountingSignal gone_;
    LoopbackHttpServer server_;  // last: it stops before the members its answers use go
};

}  // namespace kavri::testing
