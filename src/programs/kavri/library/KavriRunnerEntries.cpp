// The C entries of kavri.h over one process-wide runner host with the Linux platform: the
// service programs lie beside this program's executable and are started as its children (their
// ends read with the cannot-load mapping), the start waits until the transport and recordings
// programs serve (at most servingPatience), restarts wait on the shared delayed scheduler, run
// lengths use the steady clock, the login item is the XDG autostart entry, the browser opens
// https pages only, and the save and open panels are the runner's.

#include "channels/relay/DesktopServiceStartUp.hpp"
#include "kavri.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "channels/desktop/DesktopRunnerHost.hpp"
#include "channels/desktop/RunnerSaveDialog.hpp"
#include "channels/desktop/XdgRunnerAutostart.hpp"
#include "channels/launcher/DesktopProgramStarter.hpp"
#include "channels/relay/DelayedScheduler.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "logging/KavriLog.hpp"
#include "logging/KavriLogFile.hpp"
#include "platform/system/PeerIdentity.hpp"

using namespace kavri;

namespace {

constexpr const char* program = "kavri";
// Only a program that hangs before it serves runs into it: the others serve within seconds, even
// in sanitizer builds on a loaded computer, or end.
constexpr auto servingPatience = std::chrono::seconds(30);

// Everything lives to the end of the process: the runner may call in from any thread at any
// time, so nothing here is ever destroyed.
struct Runner {
    RunnerSaveDialog savePanel;
    RunnerSaveDialog openPanel;
    DesktopProgramStarter starter{DesktopProgramStarter::currentEnvironment()};
    std::shared_ptr<DesktopRunnerHost> host;
};

DesktopRunnerPlatform linuxPlatform(Runner& runner) {
    const auto folder = ownProgramFolder();
    DesktopRunnerPlatform platform;
    platform.hosting = LinuxServiceHosting::standard();
    platform.program = [folder](const std::string& name) { return folder / name; };
    platform.autostart =
        std::make_shared<XdgRunnerAutostart>(XdgRunnerAutostart::standard(folder / program));
    platform.installLog = [] { DesktopServiceStartUp::attachLogFile(program); };
    platform.watch = &DesktopRunnerPlatform::watchChildEnds;
    platform.servingPatience = servingPatience;
    platform.saveDialog = [&runner](
                              const std::string& name,
                              std::function<void(std::optional<std::filesystem::path>)> done) {
        runner.savePanel.choose(name, std::move(done));
    };
    platform.openDialog =
        [&runner](std::function<void(std::optional<std::filesystem::path>)> done) {
            runner.openPanel.choose("", std::move(done));
        };
    platform.openBrowser = [&runner](const std::string& address, std::function<void(bool)> opened) {
        opened(runner.starter.browse(address, "browser"));
    };
    return platform;
}

Runner& runner() {
    static Runner* const made = [] {
        auto* runner = new Runner();
        try {
            runner->host = DesktopRunnerHost::make(
                linuxPlatform(*runner),
                [](double seconds, std::function<void()> work) {
                    DelayedScheduler::shared().after(
                        std::chrono::duration_cast<DelayedScheduler::Clock::duration>(
                            std::chrono::duration<double>(seconds)),
                        std::move(work));
                },
                [] { return DesktopRunnerHost::Clock::now(); });
        } catch (const std::exception& error) {
            KavriLog::error("host", "the app's host cannot be set up", error);
        }
        return runner;
    }();
    return *made;
}

}  // namespace

extern "C" {

void kavri_runner_start(kavri_runner_send send, kavri_runner_action close,
                        kavri_runner_action quit) {
    try {
        static std::once_flag started;
        const auto& host = runner().host;
        if (!host || send == nullptr || close == nullptr || quit == nullptr) {
            KavriLog::error("host", "the app's host was not started");
            return;
        }
        std::call_once(started, [&] { host->start(send, close, quit); });
    } catch (const std::exception& error) {
        KavriLog::error("host", "the app's host did not start", error);
    } catch (...) {
        KavriLog::error("host", "the app's host did not start");
    }
}

void kavri_runner_message(const char* channel, const uint8_t* bytes, intptr_t length, void* context,
                          kavri_runner_reply reply) {
    if (reply == nullptr) return;
    bool replied = false;
    try {
        const auto& host = runner().host;
        if (host) {
            replied = true;
            host->message(channel, bytes, length, context, reply);
            return;
        }
    } catch (const std::exception& error) {
        KavriLog::error("host", "a message of the interface failed", error);
    } catch (...) {
        KavriLog::error("host", "a message of the interface failed");
    }
    // A message whose reply may have gone out already gets none here.
    if (!replied) reply(context, nullptr, 0);
}

void kavri_runner_save_dialog_attach(kavri_runner_request request) {
    try {
        runner().savePanel.attach(request);
    } catch (...) {
        KavriLog::error("host", "the save panel was not attached");
    }
}

void kavri_runner_open_dialog_attach(kavri_runner_request request) {
    try {
        runner().openPanel.attach(request);
    } catch (...) {
        KavriLog::error("host", "the open panel was not attached");
    }
}

void kavri_runner_save_dialog_answer(void* context, const char* path) {
    RunnerSaveDialog::answered(context, path);
}

void kavri_runner_log(const char* level, const char* area, const char* message) {
    if (level == nullptr || area == nullptr || message == nullptr) return;
    KavriLog::write(KavriLog::levelFromRawValue(level).value_or(KavriLog::Level::info), area,
                    message);
}

}  // extern "C"
