#pragma once
// Which phone a newly paired phone succeeds: one succession at a time in the file
// "phone-succession.v1" of a folder the caller names, holding {"from": earlier, "to":
// succeeding} (64 lower-case hexadecimal digits each) with sorted keys, owner-only. Takes no
// lock: the atomic replacement keeps readers from half-written files, and of two writers the
// later wins. Any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

class CompanionPhoneSuccession {
  public:
    static constexpr std::string_view filename = "phone-succession.v1";

    // directory: gives the folder afresh for every operation; may throw.
    explicit CompanionPhoneSuccession(std::function<std::filesystem::path()> directory);

    // Keeps the succession, replacing any earlier one; true when it was kept. False without a
    // word for an identifier that is not 64 lower-case hexadecimal digits (the file untouched)
    // or a folder that cannot be named; false with the warning "the succession of the paired
    // phone could not be kept" (area "pairing") when writing or protecting the file failed.
    // Never throws.
    bool write(std::string_view from, std::string_view to) const noexcept;

    // The phone that this one succeeds; none when no succession names it as the successor, or
    // for any problem with the folder or the file. Never throws.
    std::optional<std::string> earlier(std::string_view phone) const noexcept;

    // Forgets the succession. A missing file or an unnamed folder is no failure; any other
    // failure to remove the file logs "the succession of the paired phone could not be
    // forgotten" (area "pairing"). Never throws.
    void clear() const noexcept;

  private:
    std::optional<std::filesystem::path> file() const noexcept;

    std::function<std::filesystem::path()> directory_;
};

}  // namespace kavri
