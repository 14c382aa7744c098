/*
 * Starts service programs as child processes and reports how they end. DesktopChildProgram::start
 * connects the spawned program's end notice to the child's terminated through a weak pointer, and
 * terminated passes it on to whatever handler onTermination installed. watchOnce installs such a
 * handler and then also checks end(), so a child that ended before the watch began is still
 * reported. An atomic flag shared by both paths lets only one of them call ended.
 */
#include "channels/desktop/DesktopRunnerPlatform.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "channels/launcher/DesktopProgramStarter.hpp"
#include "platform/system/UserFolders.hpp"

namespace kavri {

namespace {

// Reports a child's end through ended once, mapped by endOf, however often it is offered.
void watchOnce(const DesktopRunnerPlatform::Process& process, DesktopRunnerPlatform::Ended ended,
               DesktopProgramEnd (*endOf)(const ProgramEnd&)) {
    const auto child = std::dynamic_pointer_cast<DesktopChildProgram>(process);
    if (!child) return;
    // Shared by the installed handler and the direct call below. exchange lets the first of them
    // through and turns away every later one, even when both run at once on different threads.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto report = [reported, ended = std::move(ended), endOf](const ProgramEnd& end) {
        if (!reported->exchange(true)) ended(endOf(end));
    };
    child->onTermination(report);
    // The program may have ended before the handler was in place.
    if (const auto end = child->end()) report(*end);
}

DesktopProgramEnd anyEnd(const ProgramEnd&) {
    return DesktopProgramEnd::ended();
}

}  // namespace

std::shared_ptr<DesktopChildProgram> DesktopChildProgram::start(const SpawnRequest& request) {
    std::shared_ptr<DesktopChildProgram> child(new DesktopChildProgram());
    std::weak_ptr<DesktopChildProgram> weak = child;
    // The capture is weak because the spawned program, owned by the child, keeps this callback,
    // and a strong capture would keep the child alive for good. Once the child is gone, the end
    // notice is dropped.
    child->program_ = SpawnedProgram::start(request, [weak](const ProgramEnd& end) {
        if (const auto live = weak.lock()) live->terminated(end);
    });
    return child;
}

void DesktopChildProgram::onTermination(Terminated handler) {
    MutexLock guard(lock_);
    handler_ = std::move(handler);
}

std::optional<ProgramEnd> DesktopChildProgram::end() const {
    return program_->end();
}

void DesktopChildProgram::terminated(const ProgramEnd& end) {
    Terminated handler;
    {
        MutexLock guard(lock_);
        // The handler is copied under the lock and called outside it, so it runs without the lock
        // held and may itself call onTermination.
        handler = handler_;
    }
    if (handler) handler(end);
}

bool DesktopRunnerPlatform::isExecutable(const Path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

DesktopRunnerPlatform::Process DesktopRunnerPlatform::launchChild(const Path& path) {
    // Only its environment is used: the children are kept by the host.
    static const DesktopProgramStarter starter(DesktopProgramStarter::currentEnvironment());
    // starter is built once, on the first launch, so the environment read then serves every later
    // launch.
    return DesktopChildProgram::start(starter.serviceRequest(path));
}

void DesktopRunnerPlatform::watchChild(const Process& process, Ended ended) {
    watchOnce(process, std::move(ended), &anyEnd);
}

void DesktopRunnerPlatform::watchChildEnds(const Process& process, Ended ended) {
    watchOnce(process, std::move(ended), &DesktopProgramEnd::of);
}

std::optional<DesktopRunnerPlatform::Path> DesktopRunnerPlatform::applicationFolder() {
    const auto data = UserFolders::dataHome();
    if (!data) return std::nullopt;
    return *data / applicationID;
}

}  // namespace kavri
