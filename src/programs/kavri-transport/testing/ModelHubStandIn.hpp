#pragma once
// A cpp-httplib server standing in for the model hub on the loopback interface, for the tests
// and the benchmark of the model installs (the test build's KAVRI_TEST_MODEL_HUB). It serves the
// files it is given under "/<repository>/resolve/<revision>/<path>", honouring byte ranges (206),
// and can drop an answer after some bytes, answer a range other than the one asked, answer a path
// with a status (once, with a "Retry-After", or from now on) or a redirect, or pace every answer;
// it counts the bytes of files it sent. Test-only; its members may be called from any thread.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/models/ModelCatalog.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/testing/LoopbackHttpServer.hpp"

namespace kavri::testing {

class ModelHubStandIn {
  public:
    struct Seen {
        std::string path;
        std::string range;  // the Range header; empty when none
        std::chrono::steady_clock::time_point at;
    };

    ModelHubStandIn()
        : server_([this](httplib::Server& server) {
              server.Get(".*", [this](const httplib::Request& request,
                                      httplib::Response& response) { answer(request, response); });
              server.set_tcp_nodelay(true);
          }) {}
    ModelHubStandIn(const ModelHubStandIn&) = delete;
    ModelHubStandIn& operator=(const ModelHubStandIn&) = delete;

    std::string base() const { return server_.address(); }
    // The address path of a file as the hub lays it out.
    static std::string pathOf(const ModelCatalog::Source& source, const std::string& remotePath) {
        return "/" + source.repository + "/resolve/" + source.revision + "/" + remotePath;
    }

    // Serves bytes at path from now on.
    void serve(const std::string& path, std::string bytes) {
        MutexLock guard(lock_);
        files_[path] = std::make_shared<const std::string>(std::move(bytes));
    }
    // The next answer for path not already planned ends its connection after bytes bytes of
    // its body.
    void dropOnceAfter(const std::string& path, std::size_t bytes) {
        MutexLock guard(lock_);
        planned_[path].push_back({.dropAfter = bytes, .status = 0, .retryAfter = {}});
    }
    // The next answer for path not already planned is the bare status, with a "Retry-After" of
    // retryAfter when it is not empty.
    void answerOnceWith(const std::string& path, int status, std::string retryAfter = {}) {
        MutexLock guard(lock_);
        planned_[path].push_back(
            {.dropAfter = std::nullopt, .status = status, .retryAfter = std::move(retryAfter)});
    }
    // The next answers ranged answers for path start shift bytes off the asked offset and run to
    // the file's end, their Content-Range saying so.
    void misplace(const std::string& path, int answers, std::int64_t shift) {
        MutexLock guard(lock_);
        misplaced_[path] = {answers, shift};
    }
    // Every later answer for path is the bare status (a redirect to location for a 3xx).
    void answerWith(const std::string& path, int status, std::string location = {}) {
        MutexLock guard(lock_);
        statuses_[path] = {status, std::move(location)};
    }
    // Every later answer sends piece bytes, then waits pause, and so on.
    void pace(std::size_t piece, std::chrono::milliseconds pause) {
        MutexLock guard(lock_);
        piece_ = piece;
        pause_ = pause;
    }
    // Later answers for path are its file's again.
    void mend(const std::string& path) {
        MutexLock guard(lock_);
        statuses_.erase(path);
    }
    std::vector<Seen> seen() {
        MutexLock guard(lock_);
        return seen_;
    }
    // The bytes of files that every answer so far handed to its connection.
    std::int64_t served() const { return served_->load(); }

  private:
    struct Misplacement {
        int answers = 0;
        std::int64_t shift = 0;
    };
    struct Status {
        int code = 0;
        std::string location;
    };
    // An answer planned for one request.
    struct Once {
        std::optional<std::size_t> dropAfter;
        int status = 0;
        std::string retryAfter;
    };

    void answer(const httplib::Request& request, httplib::Response& response) {
        std::shared_ptr<const std::string> file;
        std::optional<Once> once;
        std::optional<std::int64_t> shift;
        std::optional<Status> status;
        std::size_t piece = 0;
        std::chrono::milliseconds pause{};
        {
            MutexLock guard(lock_);
            seen_.push_back({request.path, request.get_header_value("Range"),
                             std::chrono::steady_clock::now()});
            if (const auto found = files_.find(request.path); found != files_.end()) {
                file = found->second;
            }
            if (const auto found = planned_.find(request.path); found != planned_.end()) {
                once = found->second.front();
                found->second.pop_front();
                if (found->second.empty()) planned_.erase(found);
            }
            if (const auto found = misplaced_.find(request.path);
                found != misplaced_.end() && request.ranges.size() == 1) {
                shift = found->second.shift;
                if (--found->second.answers == 0) misplaced_.erase(found);
            }
            if (const auto found = statuses_.find(request.path); found != statuses_.end()) {
                status = found->second;
            }
            piece = piece_;
            pause = pause_;
        }
        if (once && once->status != 0) {
            response.status = once->status;
            if (!once->retryAfter.empty()) response.set_header("Retry-After", once->retryAfter);
            return;
        }
        if (status) {
            if (status->location.empty()) {
                response.status = status->code;
            } else {
                response.set_redirect(status->location, status->code);
            }
            return;
        }
        if (!file) {
            response.status = 404;
            return;
        }
        if (shift) {
            answerMisplaced(file, request.ranges[0].first + *shift, served_, response);
            return;
        }
        const auto drop = once ? once->dropAfter : std::nullopt;
        // httplib asks for the range the request names and answers 206 for it.
        response.set_content_provider(
            file->size(), "application/octet-stream",
            [file, drop, piece, pause, served = served_, sent = std::size_t{0}](
                std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
                auto count = std::min(length, piece);
                if (drop) {
                    if (sent >= *drop) return false;
                    count = std::min(count, *drop - sent);
                }
                if (!sink.write(file->data() + offset, count)) return false;
                sent += count;
                *served += static_cast<std::int64_t>(count);
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
                return true;
            });
    }

    // httplib answers a range itself, but for content of unknown length: that answer's bytes and
    // Content-Range are this stand-in's own.
    static void answerMisplaced(const std::shared_ptr<const std::string>& file, std::int64_t from,
                                const std::shared_ptr<std::atomic<std::int64_t>>& served,
                                httplib::Response& response) {
        const auto start = static_cast<std::size_t>(std::max<std::int64_t>(from, 0));
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                 std::to_string(file->size() - 1) + "/" +
                                                 std::to_string(file->size()));
        response.set_chunked_content_provider(
            "application/octet-stream",
            [file, start, served](std::size_t offset, httplib::DataSink& sink) {
                const auto at = start + offset;
                if (at >= file->size()) {
                    sink.done();
                    return true;
                }
                const auto count = std::min<std::size_t>(file->size() - at, 64 * 1024);
                if (!sink.write(file->data() + at, count)) return false;
                *served += static_cast<std::int64_t>(count);
                return true;
            });
    }

    Mutex lock_;
    std::map<std::string, std::shared_ptr<const std::string>> files_ GUARDED_BY(lock_);
    std::map<std::string, std::deque<Once>> planned_ GUARDED_BY(lock_);
    std::map<std::string, Misplacement> misplaced_ GUARDED_BY(lock_);
    std::map<std::string, Status> statuses_ GUARDED_BY(lock_);
    std::size_t piece_ GUARDED_BY(lock_) = 1024 * 1024;
    std::chrono::milliseconds pause_ GUARDED_BY(lock_){0};
    std::vector<Seen> seen_ GUARDED_BY(lock_);
    // Shared with the answers' providers, which may outlive a call of answer().
    const std::shared_ptr<std::atomic<std::int64_t>> served_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    LoopbackHttpServer server_;  // last: it stops before the members its answers use go
};

}  // namespace kavri::testing
