#include "channels/relay/DesktopServiceStartUp.hpp"

#include <unistd.h>

#include <cerrno>

#include "backend/host/CompanionHost.hpp"
#include "logging/KavriLog.hpp"
#include "logging/KavriLogFile.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/ParentWatch.hpp"
#include "platform/system/ProcessLife.hpp"

namespace kavri {

void DesktopServiceStartUp::attachLogFile(const std::string& program, bool toStandardError) {
    if (toStandardError) {
        KavriLog::setSink([](KavriLog::Level, const std::string& area, const std::string& message) {
            writeAll(STDERR_FILENO, area + ": " + message + "\n");
        });
    }
    const auto root = CompanionApplicationSupportLayout::defaultRoot();
    if (!root) return;
    KavriLog::setFile(std::make_shared<KavriLogFile>(
        *root / "Logs", program, KavriLogFile::defaultCapBytes, KavriLogFile::defaultKeepFor,
        nullptr, nullptr, [] { return KavriLogFile::Clock::now(); }));
}

CompanionApplicationSupportLayout DesktopServiceStartUp::layout() {
    const auto root = CompanionApplicationSupportLayout::defaultRoot();
    if (!root) throw SystemError("find the home folder", ENOENT);
    return CompanionApplicationSupportLayout(*root);
}

std::unique_ptr<CompanionFileLock> DesktopServiceStartUp::holdInstance(const std::string& program) {
    auto instance = CompanionHost::primitives()->tryLock(
        OwnerOnlyFolder::runtime() / (program + ".instance.lock"), true);
    if (!instance) {
        KavriLog::error("host", program + " already runs; this copy ends");
        endProcessNow(1);
    }
    return instance;
}

DesktopProgramServing::WatchToken DesktopServiceStartUp::watchStarter(
    std::function<void()> onEnded) {
    return ParentWatch::start(ParentWatch::starter(), std::move(onEnded));
}

}  // namespace kavri
