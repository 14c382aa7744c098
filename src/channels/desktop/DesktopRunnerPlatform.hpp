#pragma once
// What the app's runner host needs from the native runner: connecting to the service programs,
// where the programs lie and starting and watching them, the login item, logging, the save and
// open panels, the browser, the app's folder and the problem log. A record of operations; the
// runner fills in its own and keeps the defaults offered here where they fit. The defaults start
// each program as a child process of this one and watch it through its pidfd.
//
// Operations may be called from any thread; a watch's completion runs on the thread of the
// program's end notice, a dialog's completion on the thread that answers it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels/desktop/DesktopExportChannel.hpp"
#include "channels/desktop/DesktopImportChannel.hpp"
#include "channels/desktop/DesktopProblemLog.hpp"
#include "channels/desktop/DesktopRunnerAutostart.hpp"
#include "channels/desktop/DesktopRunnerBridge.hpp"
#include "channels/desktop/DesktopWindowChannel.hpp"
#include "channels/launcher/DesktopProgramEnd.hpp"
#include "channels/relay/DesktopServiceHosting.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/SpawnedProgram.hpp"

namespace kavri {

// A started program as the platform's launch gives it; the host only holds it.
class DesktopStartedProgram {
  public:
    virtual ~DesktopStartedProgram() = default;
};

// A service program started as a child of this process. Destroying it ends a program that still
// runs (SpawnedProgram's destructor). Any thread.
class DesktopChildProgram : public DesktopStartedProgram {
  public:
    using Terminated = std::function<void(const ProgramEnd&)>;

    // Starts request. Throws SystemError as SpawnedProgram::start.
    static std::shared_ptr<DesktopChildProgram> start(const SpawnRequest& request);

    // Installs the termination handler, called once on the program's waiter thread when the
    // program ends after this call; a program that has ended already is not reported here (see
    // end()). Replaces an earlier handler.
    void onTermination(Terminated handler);
    // How the program ended; none while it runs.
    std::optional<ProgramEnd> end() const;
    pid_t pid() const noexcept { return program_->pid(); }
    // Blocks until the program has ended (not on the waiter thread).
    ProgramEnd waitForEnd() const { return program_->waitForEnd(); }

  private:
    DesktopChildProgram() = default;
    void terminated(const ProgramEnd& end);

    Mutex lock_;
    Terminated handler_ GUARDED_BY(lock_);
    std::unique_ptr<SpawnedProgram> program_;  // set once by start, before it returns
};

struct DesktopRunnerPlatform {
    using Path = std::filesystem::path;
    using Process = std::shared_ptr<DesktopStartedProgram>;
    using Ended = std::function<void(DesktopProgramEnd)>;

    static constexpr std::string_view applicationID = "dk.ulvmarkhaven.kavri";

    // Connects to a named service program.
    std::shared_ptr<DesktopServiceConnecting> hosting;
    // Where a service program's executable lies.
    std::function<Path(const std::string& program)> program;
    // Whether that file can be run.
    std::function<bool(const Path&)> installed = &DesktopRunnerPlatform::isExecutable;
    // The login item.
    std::shared_ptr<DesktopRunnerAutostart> autostart;
    // Sets up this program's logging; called first by the host's start.
    std::function<void()> installLog = [] {};
    // Starts a program; throws when it cannot.
    std::function<Process(const Path&)> launch = &DesktopRunnerPlatform::launchChild;
    // Reports once how the program ended.
    std::function<void(const Process&, Ended)> watch = &DesktopRunnerPlatform::watchChild;
    // Empty: the export methods are not implemented.
    DesktopExportChannel::SaveDialog saveDialog;
    // Empty: relayed to the recordings program.
    DesktopExportChannel::RecordingWriter writeRecording;
    DesktopExportChannel::FileWriter writeFile;
    // Empty: "importAudio" is not implemented.
    DesktopImportChannel::OpenDialog openDialog;
    // Empty: relayed to the recordings program.
    DesktopImportChannel::Importer importRecording;
    // The name a picked file is shown under; none means its last path component.
    DesktopImportChannel::PickedName pickedName = [](const Path&) {
        return std::optional<std::string>();
    };
    // Empty: no placing step.
    DesktopExportChannel::Place placeExport;
    DesktopRunnerBridge::OpenBrowser openBrowser;
    DesktopWindowChannel::Folder preferencesFolder = &DesktopRunnerPlatform::applicationFolder;
    DesktopProblemLog problemLog = DesktopProblemLog::ownFile();
    // How long the host's start waits for the transport and recordings programs it launched to
    // serve, so that the interface's first messages reach them; zero: it does not wait.
    std::chrono::milliseconds servingPatience{0};

    // Whether the file at path is executable by this process.
    static bool isExecutable(const Path& path);
    // Starts the file as a DesktopChildProgram: no arguments, this program's environment with
    // KAVRI_PARENT_PID, every standard stream on /dev/null. Throws SystemError.
    static Process launchChild(const Path& path);
    // Reports ended exactly once for a DesktopChildProgram, also when it ended before this
    // call; nothing ever for any other process object.
    static void watchChild(const Process& process, Ended ended);
    // As watchChild, but reports the child's end as DesktopProgramEnd::of gives it, so that a
    // program that cannot load on this computer is reported as such.
    static void watchChildEnds(const Process& process, Ended ended);
    // $XDG_DATA_HOME (or ~/.local/share) / applicationID; none when no home folder is known.
    static std::optional<Path> applicationFolder();
};

}  // namespace kavri
