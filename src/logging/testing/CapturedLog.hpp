#pragma once
// For tests: catches every log line while it lives, in place of the system log, then gives the
// system log back the sink it had before. Lines may arrive from any thread; every operation may be
// called from any thread.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "logging/KavriLog.hpp"

namespace kavri::testing {

struct CapturedLine {
    KavriLog::Level level;
    std::string area;
    std::string message;
    bool operator==(const CapturedLine&) const = default;
};

class CapturedLog {
  public:
    CapturedLog() : previous_(KavriLog::sink()) {
        KavriLog::setSink(
            [this](KavriLog::Level level, const std::string& area, const std::string& message) {
                std::lock_guard guard(lock_);
                lines_.push_back({level, area, message});
            });
    }
    ~CapturedLog() { KavriLog::setSink(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every line so far, oldest first.
    std::vector<CapturedLine> captured() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    // Every line so far as "area: message", oldest first.
    std::vector<std::string> lines() const {
        std::vector<std::string> texts;
        for (const auto& line : captured()) texts.push_back(line.area + ": " + line.message);
        return texts;
    }
    // The messages of the lines at level, oldest first.
    std::vector<std::string> messages(KavriLog::Level level) const {
        std::vector<std::string> texts;
        for (const auto& line : captured()) {
            if (line.level == level) texts.push_back(line.message);
        }
        return texts;
    }
    // How many lines so far begin with areaAndMessage when written as "area: message".
    std::size_t count(const std::string& areaAndMessage) const {
        std::size_t found = 0;
        for (const auto& line : lines()) found += line.rfind(areaAndMessage, 0) == 0 ? 1 : 0;
        return found;
    }
    // Forgets the lines so far.
    void clear() {
        std::lock_guard guard(lock_);
        lines_.clear();
    }

  private:
    const KavriLog::Sink previous_;
    mutable std::mutex lock_;
    std::vector<CapturedLine> lines_;
};

}  // namespace kavri::testing
