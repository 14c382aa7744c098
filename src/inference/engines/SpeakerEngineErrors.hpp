#pragma once
// The errors of the local speaker engines. Each compares equal field by field and carries its
// sentence as its description. Immutable values; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/KavriError.hpp"
#include "platform/errors/StageFailureCoded.hpp"

namespace kavri {

// A recording whose speaker search would not fit in this computer's memory. The phone is told
// the failure code of its raw text.
class SpeakerMemoryRefusal : public KavriError, public StageFailureCoded {
  public:
    enum class Case { notEnoughMemory };

    static SpeakerMemoryRefusal notEnoughMemory() {
        return SpeakerMemoryRefusal(Case::notEnoughMemory);
    }
    // The refusal whose raw text is text exactly; none otherwise.
    static std::optional<SpeakerMemoryRefusal> fromRawValue(std::string_view text);

    Case kind() const noexcept { return case_; }
    // "not_enough_memory".
    std::string_view rawValue() const noexcept;
    std::string_view stageFailureCode() const noexcept override { return rawValue(); }
    bool operator==(const SpeakerMemoryRefusal& other) const noexcept {
        return case_ == other.case_;
    }

  private:
    explicit SpeakerMemoryRefusal(Case kind);
    Case case_;
};

// "speaker search could not read this computer's memory"
class SpeakerMemoryUnknown : public KavriError {
  public:
    SpeakerMemoryUnknown();
    bool operator==(const SpeakerMemoryUnknown&) const noexcept { return true; }
};

// "the speaker package " + backendID + " names no segmentation or embedding model"
class SpeakerPackageIncomplete : public KavriError {
  public:
    explicit SpeakerPackageIncomplete(std::string backendID);
    const std::string& backendID() const noexcept { return backendID_; }
    bool operator==(const SpeakerPackageIncomplete& other) const {
        return backendID_ == other.backendID_;
    }

  private:
    std::string backendID_;
};

// "the speaker search gave a turn without a confidence from -1 to 1: " + line
class SpeakerConfidenceUnreadable : public KavriError {
  public:
    explicit SpeakerConfidenceUnreadable(std::string line);
    const std::string& line() const noexcept { return line_; }
    bool operator==(const SpeakerConfidenceUnreadable& other) const { return line_ == other.line_; }

  private:
    std::string line_;
};

// "the speaker voices were unreadable: " + the first 80 characters of line when there is one,
// else found + " lines for " + expected + " turns".
class SpeakerVoicesUnreadable : public KavriError {
  public:
    SpeakerVoicesUnreadable(std::int64_t expected, std::int64_t found,
                            std::optional<std::string> line);
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t found() const noexcept { return found_; }
    const std::optional<std::string>& line() const noexcept { return line_; }
    bool operator==(const SpeakerVoicesUnreadable& other) const {
        return expected_ == other.expected_ && found_ == other.found_ && line_ == other.line_;
    }

    static std::string text(std::int64_t expected, std::int64_t found,
                            const std::optional<std::string>& line);

  private:
    std::int64_t expected_;
    std::int64_t found_;
    std::optional<std::string> line_;
};

// "the Nemotron speaker search printed output that is not text"
class NemotronOutputUnreadable : public KavriError {
  public:
    NemotronOutputUnreadable();
    bool operator==(const NemotronOutputUnreadable&) const noexcept { return true; }
};

}  // namespace kavri

template <>
struct std::hash<kavri::SpeakerMemoryRefusal> {
    std::size_t operator()(const kavri::SpeakerMemoryRefusal& refusal) const noexcept {
        return std::hash<int>()(static_cast<int>(refusal.kind()));
    }
};
