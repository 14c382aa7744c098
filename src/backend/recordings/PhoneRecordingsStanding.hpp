#pragma once
// Whether this computer keeps the phone's recordings: the person's choice, in the file
// "phone-recordings.v1" of a folder the caller names, holding exactly "kept" or "refused" (no
// line break); no file stands for none. Takes no lock: the atomic replacement keeps readers
// from half-written files. Any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kavri {

class PhoneRecordingsStanding {
  public:
    static constexpr std::string_view filename = "phone-recordings.v1";

    enum class Value { none, kept, refused };
    // "none", "kept", "refused".
    static std::string_view rawValue(Value value) noexcept;
    // The value whose text is exactly this (case matters, nothing trimmed); none otherwise.
    static std::optional<Value> fromRawValue(std::string_view text) noexcept;

    // directory: gives the folder afresh for every operation; may throw.
    explicit PhoneRecordingsStanding(std::function<std::filesystem::path()> directory);

    // The recorded standing; none for a missing folder or file and for any other content.
    // Never throws.
    Value read() const noexcept;

    // Records the standing (none clears it) and answers whether it was kept: true when the file
    // already held it (then left untouched) or was written, owner-only; false without a word
    // when the folder cannot be named; false with the warning "the standing of the phone's
    // recordings could not be kept" (area "recordings") when writing or protecting failed.
    // Never throws.
    bool write(Value value) const noexcept;

    // Removes the record. A missing file or an unnamed folder is no failure; any other failure
    // logs "the standing of the phone's recordings could not be cleared" (area "recordings").
    // Never throws.
    void clear() const noexcept;

  private:
    std::optional<std::filesystem::path> file() const noexcept;
    bool remove() const noexcept;

    std::function<std::filesystem::path()> directory_;
};

}  // namespace kavri
