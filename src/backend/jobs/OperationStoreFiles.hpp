#pragma once
// The file rules the operation store's operations share: owner-only checks that answer with the
// store's own refusal, size-checked reads of record files, record JSON, place-once admission and
// listing of a folder. Internal to the store. Every check throws
// PrivateBetaOperationError::invalidValue; the system's failures pass on as SystemError. Any
// thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/host/FileSecurity.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "platform/json/Json.hpp"

namespace kavri::operationstore {

inline constexpr std::string_view manifestName = "manifest.sealed";
inline constexpr std::string_view trustName = "trust.sealed";
inline constexpr std::string_view recordingRecordName = "recording-record.sealed";
inline constexpr std::string_view resultName = "result.sealed";
inline constexpr std::string_view acknowledgementName = "import-ack.sealed";
inline constexpr std::string_view runningLockName = "running.lock";

[[noreturn]] void refuse();
void require(bool condition);

bool isRequestID(std::string_view text) noexcept;
bool isDigestText(std::string_view text) noexcept;

// The owner-only checks of the host primitives, refusing with invalidValue.
void requireOwnerOnlyFolder(const std::filesystem::path& path);
void requireOwnerOnlyFile(const std::filesystem::path& path);
bool isOwnerOnlyFolder(const std::filesystem::path& path) noexcept;

// False only when examining the entry (not followed) fails because nothing is there.
bool isPresent(const std::filesystem::path& path) noexcept;

// The bytes of the file, refused when longer than maximumBytes (compared before reading).
std::string readLimited(const std::filesystem::path& path, std::size_t maximumBytes);
// The JSON object of record bytes; a parse failure passes on, a non-object is refused.
Json decodeObject(std::string_view bytes);
// The stored form of a record: compact, sorted keys, "/" escaped.
std::string recordJSON(const Json& object);

// Places bytes once at target: stored, or exactDuplicate when an owner-only file there holds
// exactly these bytes; other bytes or any other entry are refused. Flushed to disk as flush
// says (FileSecurity::placeOwnerOnlyOnce).
PrivateBetaOperationAdmission admitDurable(std::string_view bytes,
                                           const std::filesystem::path& target,
                                           FileSecurity::Flush flush);

// How the files of an operation folder but its manifest are placed: they live within one boot
// (the store's Durability).
inline constexpr FileSecurity::Flush unflushed = FileSecurity::Flush::none;

// The names of a folder's entries, sorted. Throws SystemError when it cannot be listed.
std::vector<std::string> sortedEntryNames(const std::filesystem::path& folder);

}  // namespace kavri::operationstore
