#pragma once
// The evidence that the computer has run on without interruption since stored operations were
// last looked after: the boot's identity and the last time a program was seen running, kept in
// one small owner-only record file. Stored operations survive a program's restart only when
// proveAtLaunch() finds the same boot and a clock that has not gone back.
//
// Shared by reference between threads: one lock serialises every read and write of the record.
// No operation reports a failure; a record that cannot be read proves nothing, and a record
// that cannot be written is simply not renewed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/Mutex.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaOperationContinuity {
  public:
    static constexpr std::string_view version = "kavri.operation-continuity.v2";
    // More is never a record of this kind; it is not read.
    static constexpr std::size_t maximumRecordBytes = 4'096;

    // The current boot's name (CompanionBoot::systemBootIdentity()). Never throws. Any thread.
    static std::optional<std::string> systemBootIdentity();

    // The record at file for the given boot; an empty identity counts as none. Nothing is read
    // or written.
    PrivateBetaOperationContinuity(std::filesystem::path file,
                                   std::optional<std::string> bootIdentity);
    PrivateBetaOperationContinuity(const PrivateBetaOperationContinuity&) = delete;
    PrivateBetaOperationContinuity& operator=(const PrivateBetaOperationContinuity&) = delete;

    // Records that the program runs at now (cut to whole milliseconds); with no boot identity
    // the record file is deleted instead. Any thread.
    void seen(std::chrono::system_clock::time_point now);

    // True when the record names this boot and a last-seen time at or before now (cut to whole
    // milliseconds). Whatever the answer, the record is then rewritten with now (deleted when
    // there is no boot identity). First it deletes the temporary files that writes of the record
    // ended by a kill left beside it: at launch no other writer of the record runs. Any thread.
    bool proveAtLaunch(std::chrono::system_clock::time_point now);

    // The reader of a record's bytes: true when they hold a JSON object whose "version" is this
    // record's, whose "bootIdentity" is exactly bootIdentity and whose "lastSeenUtc" is a
    // canonical UTC text at or before now; other keys are ignored. Never throws. Any thread.
    static bool recordProves(std::string_view bytes, std::string_view bootIdentity,
                             UtcMilliseconds now) noexcept;

    // The record's bytes for a boot and a time: the three keys, sorted, in the platform style.
    static std::string recordBytes(std::string_view bootIdentity, UtcMilliseconds lastSeen);

  private:
    void write(UtcMilliseconds now) REQUIRES(lock_);

    const std::filesystem::path file_;
    const std::optional<std::string> bootIdentity_;
    Mutex lock_;
};

}  // namespace kavri
