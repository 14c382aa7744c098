#pragma once
// How a started program ended: it reported that it cannot load on this computer (with its
// reason), or it ended in any other way. A value; any thread.

#include <optional>
#include <string>

#include "platform/system/SpawnedProgram.hpp"

namespace kavri {

class DesktopProgramEnd {
  public:
    enum class Case { cannotLoad, ended };

    // The reasons a child's end gives for not loading.
    static constexpr const char* loaderFailed = "loader-failed";
    static constexpr const char* illegalInstruction = "illegal-instruction";

    static DesktopProgramEnd cannotLoad(std::string reason);
    static DesktopProgramEnd ended();

    // What a child's end reports: exit status 127 (the loader could not load the program) is
    // cannotLoad(loaderFailed), death by SIGILL (an instruction this processor lacks) is
    // cannotLoad(illegalInstruction), every other end is ended.
    static DesktopProgramEnd of(const ProgramEnd& end);

    Case which() const noexcept { return case_; }
    // cannotLoad's reason; none for ended.
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    bool operator==(const DesktopProgramEnd&) const = default;

  private:
    DesktopProgramEnd(Case which, std::optional<std::string> reason);
    Case case_;
    std::optional<std::string> reason_;
};

}  // namespace kavri
