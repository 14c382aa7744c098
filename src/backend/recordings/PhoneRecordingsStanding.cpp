/*
 * Keeps a three-way standing as a tiny file whose text is the value's raw name. The folder is
 * asked for afresh on every call, and every failure is turned into a return value or a warning
 * instead of an exception. Writing none removes the file, and read() maps any absence or unknown
 * content to none.
 */
#include "backend/recordings/PhoneRecordingsStanding.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "backend/host/FileSecurity.hpp"
#include "logging/KavriLog.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {

using Value = PhoneRecordingsStanding::Value;

// Indexed in parallel with valueTexts, and by the enum's underlying value in rawValue, so both
// arrays must follow the order of the enum's cases.
constexpr std::array<Value, 3> values = {Value::none, Value::kept, Value::refused};
constexpr std::array<std::string_view, 3> valueTexts = {"none", "kept", "refused"};

// A file longer than any raw value reads as none without being read whole.
constexpr std::size_t maximumFileBytes = 16;

}  // namespace

// The lookup relies on none, kept and refused being 0, 1 and 2.
std::string_view PhoneRecordingsStanding::rawValue(Value value) noexcept {
    return valueTexts[static_cast<std::size_t>(value)];
}

// The text "none" maps to Value::none as well, so a file holding it reads the same as no file.
std::optional<Value> PhoneRecordingsStanding::fromRawValue(std::string_view text) noexcept {
    return caseWithRawValue(values, valueTexts, text);
}

PhoneRecordingsStanding::PhoneRecordingsStanding(std::function<std::filesystem::path()> directory)
    : directory_(std::move(directory)) {}

// An exception thrown by the folder provider becomes nullopt, which lets every caller treat an
// unnamed folder as a plain answer.
std::optional<std::filesystem::path> PhoneRecordingsStanding::file() const noexcept {
    try {
        return directory_() / filename;
    } catch (...) {
        return std::nullopt;
    }
}

Value PhoneRecordingsStanding::read() const noexcept {
    const auto path = file();
    if (!path) return Value::none;
    try {
        // Invalid UTF-8 could only become U+FFFD, which no raw value holds: the bytes compare
        // as the decoded text would.
        const auto bytes = WholeFile::read(*path, maximumFileBytes, WholeFile::Longer::refuse);
        // A missing file, or one longer than 16 bytes, gives no bytes and reads as none.
        if (!bytes) return Value::none;
        // Exact text only: "kept\n", "KEPT" and an empty file all fall back to none.
        return fromRawValue(*bytes).value_or(Value::none);
    } catch (...) {
        return Value::none;
    }
}

// Writing none delegates to remove(), so it returns false both when the folder is unnamed and when
// the unlink fails.
bool PhoneRecordingsStanding::write(Value value) const noexcept {
    if (value == Value::none) return remove();
    const auto path = file();
    if (!path) return false;
    // Matching content is left alone, which keeps its modification time and permissions. A file
    // that cannot be read reads as none and is rewritten.
    if (read() == value) return true;
    try {
        FileSecurity::writeOwnerOnly(rawValue(value), *path);
        return true;
    } catch (...) {
        KavriLog::warning("recordings", "the standing of the phone's recordings could not be kept");
        return false;
    }
}

void PhoneRecordingsStanding::clear() const noexcept {
    remove();
}

bool PhoneRecordingsStanding::remove() const noexcept {
    const auto path = file();
    if (!path) return false;
    // A file that is already absent counts as removed, so clearing twice stays silent.
    if (::unlink(path->c_str()) == 0 || errno == ENOENT) return true;
    KavriLog::warning("recordings", "the standing of the phone's recordings could not be cleared");
    return false;
}

}  // namespace kavri
