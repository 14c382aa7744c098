#pragma once
// Keeps the computer score in "computer-score.json" in the state folder, so that the hardware
// is probed only when asked or when no usable score is kept. Answers with the file's bytes,
// which the desktop app receives as they are and model routing reads for "score".

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/models/KeptComputerScore.hpp"
#include "inference/score/ComputerScore.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class ComputerScoreKeeper {
  public:
    using FactsSource = std::function<ComputerFacts()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view fileName = KeptComputerScore::fileName;
    // A kept file larger than this is no usable score and is not read whole.
    static constexpr std::size_t largestUsableFile = 64 * 1024;

    // stateDirectory: the state folder; facts: probes the computer; now: the current time.
    ComputerScoreKeeper(
        const std::filesystem::path& stateDirectory, FactsSource facts,
        Clock now = [] { return std::chrono::system_clock::now(); });

    const std::filesystem::path& file() const noexcept { return file_; }

    // The kept file's bytes, unchanged, when check is false and the file is usable; otherwise
    // scores the computer (facts and now once each), replaces the file atomically and answers
    // the new bytes. Throws the writer's error (SystemError, JsonWriteError); a failed write
    // leaves the old file as it was. No lock: concurrent callers each write a whole file.
    std::string current(bool check) const;

    // True for a usable kept score: a JSON object with "score" a whole number 0 to 100, "tier"
    // one of the four tier words, "checkedAt" a UTC time text, and "gpu", "memory", "cpu" and
    // "disk" objects with whole "points" ≥ 0 and "maximum" ≥ "points", and "memory.bytes",
    // "cpu.cores", "disk.freeBytes" whole numbers ≥ 0. Never throws.
    static bool reads(std::string_view bytes) noexcept;

    // The kept file's bytes for a score checked at a time: one compact object with sorted keys.
    // Throws JsonWriteError for a text that is not UTF-8 (a device name, an NPU name).
    static std::string encoded(const ComputerScore& score, UtcMilliseconds checkedAt);

  private:
    std::filesystem::path file_;
    FactsSource facts_;
    Clock now_;
};

}  // namespace kavri
