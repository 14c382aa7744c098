#pragma once
// The inference program's engine hosts, built lazily: the first engine that needs a host
// builds the host function once (for the assembling form: assembles the accelerator modules,
// which may take long), and every later call uses that function. Callers that come while the
// build runs wait for it; isMade answers without waiting. Any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "inference/runtime/AcceleratorAssembly.hpp"
#include "inference/runtime/LocalEngineHost.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class HardwareProbe;

class DesktopEngineHosts {
  public:
    // Engine name to its host.
    using Hosts = LocalEngineHost::Maker;
    // Builds the host function for a state folder; may throw (the asking engine then fails
    // and the next call builds again).
    using Make = std::function<Hosts(const std::filesystem::path& stateDirectory)>;
    using MakeAssembly =
        std::function<AcceleratorAssembly(const std::filesystem::path& stateDirectory)>;
    // Lays the assembly's modules (AcceleratorAssembly::assemble, or a form that holds a lock
    // around it); may throw.
    using Assemble = std::function<AcceleratorAssembly::Engines(const AcceleratorAssembly&)>;

    // make is the given function.
    explicit DesktopEngineHosts(Make make);
    // make builds the assembly for the folder and assembles it; the hosts are then
    // LocalEngineHost::assembled over its engines, the assembly and probe. When building or
    // assembling throws: one error line (area "inference") "the engines could not be
    // assembled" with the error, and every host is LocalEngineHost::unassembled.
    DesktopEngineHosts(MakeAssembly makeAssembly, Assemble assemble,
                       std::shared_ptr<const HardwareProbe> probe);

    // A host function calling the kept one; builds it first (under the lock, with this state
    // folder) when it is not built yet. The state folder of later calls is not used. Throws
    // what make throws.
    Hosts current(const std::filesystem::path& stateDirectory);
    // Whether the host function has been built.
    bool isMade() const;

  private:
    const Make make_;
    Mutex lock_;
    std::optional<Hosts> hosts_ GUARDED_BY(lock_);
    mutable Mutex madeLock_;
    bool made_ GUARDED_BY(madeLock_) = false;
};

}  // namespace kavri
