#pragma once
// For tests: catches every log line while it lives, then gives the system log back its sink.

#include <mutex>
#include <string>
#include <vector>

#include "logging/KavriLog.hpp"

namespace kavri::testing {

class CapturedLog {
  public:
    CapturedLog() {
        KavriLog::setSink(
            [this](KavriLog::Level, const std::string& area, const std::string& message) {
                std::lock_guard guard(lock_);
                lines_.push_back(area + ": " + message);
            });
    }
    ~CapturedLog() { KavriLog::setSink(KavriLog::defaultSink()); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every line so far as "area: message", oldest first.
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }
    // How many lines begin with "area: message".
    std::size_t count(const std::string& areaAndMessage) {
        std::lock_guard guard(lock_);
        std::size_t found = 0;
        for (const auto& line : lines_) found += line.rfind(areaAndMessage, 0) == 0 ? 1 : 0;
        return found;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace kavri::testing
