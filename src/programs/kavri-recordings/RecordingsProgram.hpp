#pragma once
// The recordings program: keeps the recordings the phone copies here and answers the phone's
// recording, notes and problem-report stages (for the transport program) and the app's
// recordings calls. Start-up, in order: the layout (read by the caller), the pending files a
// killed run left in the recording store removed, then the parts: the store, the hooks, the
// operations worker on "SealedJobs" (credentials read at every job, so a missing key fails jobs,
// not the program), a connection to "kavri-cloud" made at its first use, and the serve loop:
// one relay host per connection, admitting what the peer named by the hosting may do.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "channels/relay/DesktopProgramServing.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "programs/kavri-recordings/RecordingsOperations.hpp"

namespace kavri::RecordingsProgram {

inline constexpr std::string_view program = "kavri-recordings";
inline constexpr std::string_view outboxFileName = "recordings-outbox-id";

// This computer's outbox identifier for the phone's pulls: 32 lower-case hexadecimal digits
// kept in the state folder, made once. Throws what the files throw.
std::string outboxID(const std::filesystem::path& state);

// Serves until the program that started this one ends; never returns.
[[noreturn]] void run(const std::shared_ptr<LinuxServiceHosting>& hosting,
                      const CompanionApplicationSupportLayout& layout,
                      RecordingsOperations::CredentialsSource credentials,
                      const DesktopProgramServing::WatchParent& watchParent);

}  // namespace kavri::RecordingsProgram
