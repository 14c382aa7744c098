/*
 * Shared file helpers for the operation store. Every failed check throws the same invalidValue
 * refusal through refuse. The owner-only helpers turn FileSecurity's own error into that refusal
 * and let other exceptions pass. admitDurable places a record's bytes under a name only once. When
 * an entry is already there, it answers exactDuplicate if the stored bytes match and refuses
 * otherwise. sortedEntryNames lists a folder in a fixed order and reports listing failures as
 * SystemError.
 */
#include "backend/jobs/OperationStoreFiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri::operationstore {

void refuse() {
    // Every check uses this one error, so a caller cannot tell which check failed.
    throw PrivateBetaOperationError::invalidValue();
}

void require(bool condition) {
    if (!condition) refuse();
}

bool isRequestID(std::string_view text) noexcept {
    // Exactly 32 lowercase hex characters; isDigestText wants 64.
    return CompanionValidation::isLowerHex(text, 32);
}

bool isDigestText(std::string_view text) noexcept {
    return CompanionValidation::isLowerHex(text, 64);
}

void requireOwnerOnlyFolder(const std::filesystem::path& path) {
    try {
        // Only CompanionBackendError becomes the refusal; other exceptions pass on unchanged.
        FileSecurity::requireOwnerOnlyDirectory(path);
    } catch (const CompanionBackendError&) {
        refuse();
    }
}

void requireOwnerOnlyFile(const std::filesystem::path& path) {
    try {
        FileSecurity::requireOwnerOnlyFile(path);
    } catch (const CompanionBackendError&) {
        refuse();
    }
}

bool isOwnerOnlyFolder(const std::filesystem::path& path) noexcept {
    // The function is noexcept, so any exception, including a system failure, answers false.
    try {
        FileSecurity::requireOwnerOnlyDirectory(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool isPresent(const std::filesystem::path& path) noexcept {
    struct stat info {};
    // lstat examines a symlink itself, not its target. Any failure other than ENOENT counts as
    // present, so the caller goes on to checks that refuse instead of placing a new file there.
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::string readLimited(const std::filesystem::path& path, std::size_t maximumBytes) {
    auto bytes = WholeFile::readSized(path, maximumBytes);
    require(bytes.has_value());
    return std::move(*bytes);
}

Json decodeObject(std::string_view bytes) {
    Json value = StrictOperationJSON::decode(bytes);
    require(value.is_object());
    return value;
}

std::string recordJSON(const Json& object) {
    return JsonWriter::platformStyle(object);
}

namespace {

PrivateBetaOperationAdmission compareWithStored(std::string_view bytes,
                                                const std::filesystem::path& target) {
    requireOwnerOnlyFile(target);
    // The stored file may be no longer than the new bytes. Example: 10 bytes given and 12 stored
    // are refused before reading; 10 stored bytes are read and compared byte for byte.
    const std::string stored = readLimited(target, bytes.size());
    require(stored == bytes);
    return PrivateBetaOperationAdmission::exactDuplicate;
}

}  // namespace

PrivateBetaOperationAdmission admitDurable(std::string_view bytes,
                                           const std::filesystem::path& target,
                                           FileSecurity::Flush flush) {
    // An existing entry is never overwritten; it can only match or be refused.
    if (isPresent(target)) return compareWithStored(bytes, target);
    bool placed = false;
    try {
        // Any exception from placing, system errors included, becomes the refusal.
        placed = FileSecurity::placeOwnerOnlyOnce(bytes, target, flush);
    } catch (const std::exception&) {
        refuse();
    }
    if (placed) {
        // The new file is checked again after placing, as an existing one is in compareWithStored.
        requireOwnerOnlyFile(target);
        return PrivateBetaOperationAdmission::stored;
    }
    // Another writer placed the name meanwhile: its bytes decide.
    require(isPresent(target));
    return compareWithStored(bytes, target);
}

std::vector<std::string> sortedEntryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code failure;
    // The error_code overloads let a listing failure surface as SystemError carrying the errno
    // value. The loop stops at the first failure, and the partial list is then thrown away.
    std::filesystem::directory_iterator entries(folder, failure);
    for (; !failure && entries != std::filesystem::directory_iterator();
         entries.increment(failure)) {
        names.push_back(entries->path().filename().string());
    }
    if (failure) throw SystemError("list the operation store", failure.value());
    // Directory order is unspecified, so the names are sorted to give the same order on every
    // call.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kavri::operationstore
