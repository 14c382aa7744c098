#pragma once
// What the launcher does for each request kind of the app.
//   start:     only the four service programs, by their exact file name, from the launcher's
//              own folder; no arguments, this environment with KAVRI_PARENT_PID set to the
//              launcher's pid, standard streams on /dev/null, a process group of its own. Each
//              started program's end is sent once as "ended", with "cannot-load" and its reason
//              when its end says it could not load. Anything else is refused.
//   browse:    "https" addresses only, opened with xdg-open (found on PATH) started the same way.
//   autostart: the XDG autostart entry that starts the app ("kavri" beside the launcher).
//   logs:      every program's recent log lines; forgetting them removes every program's files.
//   icon, notice: refused (hiding the icon answers "hidden"); save and pick: cancelled; place:
//              refused. There is no status icon, notice or dialog here.
// Handlers run on the server's reader thread; program ends are sent from their waiter threads.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "channels/launcher/DesktopLauncherServer.hpp"
#include "channels/launcher/DesktopProgramStarter.hpp"
#include "channels/launcher/XdgAutostartEntry.hpp"
#include "platform/system/SpawnedProgram.hpp"

namespace kavri {

class LauncherHandlers {
  public:
    using Send = std::function<void(const DesktopLauncherEvent& event)>;

    // programs: the launcher's own folder; environment: the launcher's, handed on to what it
    // starts; autostart: the entry start at login is kept in (none when no config folder is
    // known: every autostart request then fails).
    LauncherHandlers(std::filesystem::path programs, std::map<std::string, std::string> environment,
                     std::optional<XdgAutostartEntry> autostart);
    ~LauncherHandlers();

    // The handler of every request kind; send carries the "ended" events.
    DesktopLauncherServer::Handlers handlers(Send send);

  private:
    void start(const DesktopLauncherRequest& request, const DesktopLauncherServer::Reply& reply,
               const Send& send);
    void browse(const DesktopLauncherRequest& request, const DesktopLauncherServer::Reply& reply);
    void autostart(const DesktopLauncherRequest& request,
                   const DesktopLauncherServer::Reply& reply);

    const std::filesystem::path programs_;
    std::optional<XdgAutostartEntry> autostart_;
    // Keeps each started program until its waiter forgets it at its end.
    DesktopProgramStarter starter_;
};

}  // namespace kavri
