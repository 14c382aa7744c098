/*
 * Makes the engine hosts lazily, once, from the state directory of the first call to current, and
 * hands out callables over a shared copy of them. The assembling constructor wraps assembly in a
 * make function that logs any std::exception and falls back to LocalEngineHost::unassembled.
 * isMade reads a separate flag under its own lock, so it does not wait behind a make in progress.
 */
#include "inference/service/DesktopEngineHosts.hpp"

#include <exception>
#include <utility>

#include "logging/KavriLog.hpp"

namespace kavri {

DesktopEngineHosts::DesktopEngineHosts(Make make) : make_(std::move(make)) {}

DesktopEngineHosts::DesktopEngineHosts(MakeAssembly makeAssembly, Assemble assemble,
                                       std::shared_ptr<const HardwareProbe> probe)
    : DesktopEngineHosts([makeAssembly = std::move(makeAssembly), assemble = std::move(assemble),
                          probe = std::move(probe)](const std::filesystem::path& state) -> Hosts {
          try {
              const auto assembly = makeAssembly(state);
              return LocalEngineHost::assembled(assemble(assembly), assembly, probe);
          } catch (const std::exception& error) {
              KavriLog::error("inference", "the engines could not be assembled", error);
          }
          return LocalEngineHost::unassembled;
      }) {}

DesktopEngineHosts::Hosts DesktopEngineHosts::current(const std::filesystem::path& stateDirectory) {
    std::shared_ptr<const Hosts> kept;
    {
        MutexLock guard(lock_);
        // Once hosts are made, later calls ignore their stateDirectory and reuse the first result.
        if (!hosts_) {
            hosts_ = make_(stateDirectory);
            MutexLock madeGuard(madeLock_);
            made_ = true;
        }
        kept = std::make_shared<const Hosts>(*hosts_);
    }
    // Each returned callable owns its copy through kept, so it stays usable after current returns.
    return [kept](std::string_view engine) { return (*kept)(engine); };
}

bool DesktopEngineHosts::isMade() const {
    MutexLock guard(madeLock_);
    return made_;
}

}  // namespace kavri
