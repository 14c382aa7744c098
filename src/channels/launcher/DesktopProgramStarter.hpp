#pragma once
// How the desktop programs start their children: a service program with no arguments, this
// program's environment with KAVRI_PARENT_PID set to this process's pid (so that it ends when
// this one does), every standard stream on /dev/null and a process group of its own; and an
// "https" address opened with xdg-open (found on PATH) started the same way. Children started
// here are kept until their end. Any thread.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/Mutex.hpp"
#include "platform/system/SpawnedProgram.hpp"

namespace kavri {

class DesktopProgramStarter {
  public:
    using Environment = std::map<std::string, std::string>;

    // environment: handed to every started program, with KAVRI_PARENT_PID added.
    explicit DesktopProgramStarter(Environment environment);
    // Ends the children still kept here (see SpawnedProgram's destructor).
    ~DesktopProgramStarter();
    DesktopProgramStarter(const DesktopProgramStarter&) = delete;
    DesktopProgramStarter& operator=(const DesktopProgramStarter&) = delete;

    // This process's environment (entries without a name or "=" left out).
    static Environment currentEnvironment();

    // The start of executable as a service program.
    SpawnRequest serviceRequest(const std::filesystem::path& executable) const;

    // Keeps a started program until forget(its pid).
    void keep(std::unique_ptr<SpawnedProgram> program);
    // Lets go of the program of pid; it is destroyed after the lock, on the calling thread
    // (allowed from inside its ended action).
    void forget(pid_t pid);

    // Opens address in the person's browser: only "https" addresses, with xdg-open from PATH,
    // kept until it ends. False (logged in area) when the address is not https, no xdg-open is
    // found or it cannot be started.
    bool browse(const std::string& address, std::string_view area);

  private:
    std::optional<std::filesystem::path> onPath(std::string_view program) const;

    Environment childEnvironment_;
    Mutex lock_;
    std::map<pid_t, std::unique_ptr<SpawnedProgram>> running_ GUARDED_BY(lock_);
};

}  // namespace kavri
