/*
 * Keeps at most one phone succession in a small owner-only JSON file. Every operation asks the
 * directory function for the folder afresh through file(), which turns a throw into none. write
 * checks both identifiers before touching anything. earlier accepts only a two-member object whose
 * "to" names the phone asked about, and clear unlinks the file.
 */
#include "backend/pairing/CompanionPhoneSuccession.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "backend/host/FileSecurity.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// Two identifiers and the punctuation take 145 bytes; anything much larger is no succession.
constexpr std::size_t maximumFileBytes = 4096;

}  // namespace

CompanionPhoneSuccession::CompanionPhoneSuccession(std::function<std::filesystem::path()> directory)
    : directory_(std::move(directory)) {}

std::optional<std::filesystem::path> CompanionPhoneSuccession::file() const noexcept {
    try {
        // Any exception from the directory function becomes none, so callers fail quietly without
        // logging.
        return directory_() / filename;
    } catch (...) {
        return std::nullopt;
    }
}

bool CompanionPhoneSuccession::write(std::string_view from, std::string_view to) const noexcept {
    const auto path = file();
    // Refusing here, before any writing, leaves an existing file untouched.
    if (!path || !operationrecord::isDigest(from) || !operationrecord::isDigest(to)) return false;
    try {
        Json object = Json::object();
        object["from"] = from;
        object["to"] = to;
        // The written text is compact with keys in sorted order, "from" before "to", as the tests
        // expect.
        FileSecurity::writeOwnerOnly(JsonWriter::platformStyle(object), *path);
        return true;
    } catch (...) {
        KavriLog::warning("pairing", "the succession of the paired phone could not be kept");
        return false;
    }
}

std::optional<std::string> CompanionPhoneSuccession::earlier(
    std::string_view phone) const noexcept {
    const auto path = file();
    if (!path) return std::nullopt;
    try {
        // A file longer than maximumFileBytes is refused rather than read in part.
        const auto bytes = WholeFile::read(*path, maximumFileBytes, WholeFile::Longer::refuse);
        if (!bytes) return std::nullopt;
        const Json object = StrictOperationJSON::decode(*bytes);
        // Exactly two members, so an extra key means the file names no earlier phone.
        if (!object.is_object() || object.size() != 2) return std::nullopt;
        const auto fromValue = object.find("from");
        const auto toValue = object.find("to");
        if (fromValue == object.end() || toValue == object.end() || !fromValue->is_string() ||
            !toValue->is_string()) {
            return std::nullopt;
        }
        if (toValue->get_ref<const std::string&>() != phone) return std::nullopt;
        // The earlier identifier is returned as stored, with no check that it is a digest.
        return fromValue->get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

void CompanionPhoneSuccession::clear() const noexcept {
    const auto path = file();
    if (!path) return;
    // A file that is already gone (ENOENT) counts as cleared.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        KavriLog::warning("pairing", "the succession of the paired phone could not be forgotten");
    }
}

}  // namespace kavri
