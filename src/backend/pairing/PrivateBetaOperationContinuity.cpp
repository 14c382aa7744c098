/*
 * Keeps a small owner-only JSON record naming the current boot and the last time the program was
 * seen, and decides at launch whether that record shows the program ran on with no reboot and no
 * clock going back. seen() and proveAtLaunch() both take lock_ and both end in write(), which
 * writes the record or deletes it when there is no boot identity. proveAtLaunch() reads the old
 * record first and passes its bytes to recordProves(). It then rewrites the record whatever the
 * answer. recordBytes() and recordProves() are the static writer and reader of the same three-key
 * format.
 */
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBoot.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// The record is three flat members; anything nested deeper is not one.
constexpr std::size_t recordDepth = 2;

// Returns a pointer into object rather than a copy, so it is valid only while object lives; a
// missing key and a non-string value both give nullptr, and callers refuse both alike.
const std::string* textMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// Turns an empty identity into none, so an empty name is never written into a record or matched
// against one; the test seeds a record with "" and expects it deleted, as with none.
std::optional<std::string> withoutEmpty(std::optional<std::string> identity) {
    if (identity && identity->empty()) return std::nullopt;
    return identity;
}

}  // namespace

std::optional<std::string> PrivateBetaOperationContinuity::systemBootIdentity() {
    return CompanionBoot::systemBootIdentity();
}

PrivateBetaOperationContinuity::PrivateBetaOperationContinuity(
    std::filesystem::path file, std::optional<std::string> bootIdentity)
    : file_(std::move(file)), bootIdentity_(withoutEmpty(std::move(bootIdentity))) {}

void PrivateBetaOperationContinuity::seen(std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    write(PrivateBetaOperationUTC::canonical(now));
}

bool PrivateBetaOperationContinuity::proveAtLaunch(std::chrono::system_clock::time_point now) {
    MutexLock guard(lock_);
    // Runs before the read and under lock_, relying on the rule that no other writer of the record
    // runs at launch.
    AtomicFileWriter::removeLeftovers(file_);
    // The cut time is both the bound the old record is judged against and the time written back,
    // so a second launch with the same now finds a record at exactly now, which still proves
    // because the check is <=.
    const UtcMilliseconds cut = PrivateBetaOperationUTC::canonical(now);
    bool proven = false;
    if (bootIdentity_) {
        try {
            // A missing or oversized file gives no proof, whether readSized returns nothing or
            // throws; the test's oversized row pads a valid record past maximumRecordBytes and is
            // refused.
            const auto bytes = WholeFile::readSized(file_, maximumRecordBytes);
            proven = bytes && recordProves(*bytes, *bootIdentity_, cut);
        } catch (const std::exception&) {
            proven = false;  // an unreadable record proves nothing
        }
    }
    // Written only after the verdict, so the check sees the previous record; the rewrite happens
    // on every path, proven or not.
    write(cut);
    return proven;
}

bool PrivateBetaOperationContinuity::recordProves(std::string_view bytes,
                                                  std::string_view bootIdentity,
                                                  UtcMilliseconds now) noexcept {
    try {
        // With recordDepth 2, an object holding one level of arrays still parses (the test's
        // "extra":[1] row proves), so unknown members are ignored rather than refused.
        const auto value = JsonReader::plain(bytes, recordDepth);
        if (!value || !value->is_object()) return false;
        const std::string* recordVersion = textMember(*value, "version");
        if (recordVersion == nullptr || *recordVersion != version) return false;
        const std::string* identity = textMember(*value, "bootIdentity");
        const std::string* lastSeenText = textMember(*value, "lastSeenUtc");
        if (identity == nullptr || lastSeenText == nullptr) return false;
        // The order of the checks changes only which refusal comes first. A lastSeen equal to now
        // proves; one millisecond later does not, which is what a clock set back leaves behind.
        const auto lastSeen = PrivateBetaOperationUTC::date(*lastSeenText);
        if (!lastSeen || *identity != bootIdentity) return false;
        return *lastSeen <= now;
    } catch (const std::exception&) {
        return false;  // only memory can fail here
    }
}

std::string PrivateBetaOperationContinuity::recordBytes(std::string_view bootIdentity,
                                                        UtcMilliseconds lastSeen) {
    // The header promises sorted keys, and the tests compare the output byte for byte with
    // bootIdentity, lastSeenUtc, version in that order.
    Json record = Json::object();
    record["bootIdentity"] = std::string(bootIdentity);
    record["lastSeenUtc"] = PrivateBetaOperationUTC::string(lastSeen);
    record["version"] = std::string(version);
    return JsonWriter::platformStyle(record);
}

void PrivateBetaOperationContinuity::write(UtcMilliseconds now) {
    // With no boot identity there is nothing a record could be proven against, so any old record
    // is removed instead.
    if (!bootIdentity_) {
        ::unlink(file_.c_str());  // no file to delete is no failure
        return;
    }
    try {
        // The launch test checks the result has mode 0600. A missing parent folder makes this
        // throw, which lands in the warning below and leaves no file.
        FileSecurity::writeOwnerOnly(recordBytes(*bootIdentity_, now), file_);
    } catch (const std::exception&) {
        // Not renewed this time; the next seen() tries again.
        KavriLog::warning("link", "the operation continuity record cannot be written");
    }
}

}  // namespace kavri
