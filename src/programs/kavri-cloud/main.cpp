// kavri-cloud: every OpenRouter request of the companion leaves the computer through this
// program. It holds the person's OpenRouter key and the one the phone handed over, lines up the
// requests of its peers (the transport, recordings and inference programs) so that one
// OpenRouter step runs at a time, and sends each over HTTPS. Its log is "kavri-cloud.log"; its
// instance lock "kavri-cloud.instance.lock" (a second copy ends with 1). Before it reads the keys
// it deletes the temporary files, each a hidden copy of a key, that a kill left of their writes.
//
// Test builds (KAVRI_TEST_SEAMS) take the service's address from KAVRI_TEST_CLOUD_BASE
// (CloudServiceBase.hpp) and end a write of a key with its temporary file written, before the
// rename, when the file named by KAVRI_TEST_STOP_KEY_WRITE exists
// (DesktopServiceStartUp::keyWriteStop).

#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CloudAnswers.hpp"
#include "CloudHttpSender.hpp"
#include "CloudKeys.hpp"
#include "CloudServiceBase.hpp"
#include "CloudTurnLine.hpp"
#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionFileSecretStore.hpp"
#include "channels/relay/DesktopHeldConnections.hpp"
#include "channels/relay/DesktopProgramServing.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "channels/relay/DesktopServiceStartUp.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "logging/KavriLogFile.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/InstanceLock.hpp"
#include "platform/system/ParentWatch.hpp"
#include "platform/system/ProcessLife.hpp"

using namespace kavri;

namespace {

const std::string program(DesktopServiceName::cloud);

// The start-up steps that may fail, in order; the threads start only after curl's set-up.
std::shared_ptr<CloudAnswers> startUp(const std::filesystem::path& root) {
    const CompanionApplicationSupportLayout layout(root);
    const auto secrets = std::make_shared<CompanionFileSecretStore>(
        CompanionFileSecretStore::standardFolder(layout.root),
        DesktopServiceStartUp::keyWriteStop(KAVRI_TEST_SEAMS));
    // No write of the keys runs now: this program alone writes them, and one copy runs.
    secrets->removeAbandonedWrites({CloudKeys::personItem(), CloudKeys::inheritedItem()});
    auto keys = std::make_shared<CloudKeys>(secrets, PersonDataDeletionMark(layout.root));
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        throw std::runtime_error("the HTTP library cannot be set up");
    }
    const auto base = CloudServiceBase::current();
    auto sender = std::make_shared<CloudHttpSender>(base.address, base.plainHttp);
    return std::make_shared<CloudAnswers>(std::move(keys), std::move(sender),
                                          std::make_shared<CloudTurnLine>());
}

}  // namespace

int main(int argc, char** argv) {
    DesktopServiceStartUp::readCommandLine(program, argc, argv);
    const auto root = CompanionApplicationSupportLayout::defaultRoot();
    if (!root) {
        writeAll(STDERR_FILENO, program + " cannot start: no home folder is known\n");
        endProcessNow(1);
    }
    DesktopServiceStartUp::attachLogFile(program);
    std::optional<InstanceLock> instance;
    std::shared_ptr<CloudAnswers> answers;
    std::shared_ptr<LinuxServiceHosting> hosting;
    try {
        // Held for the program's life; a second copy ends here, before it reads the keys.
        instance.emplace(DesktopServiceStartUp::holdInstance(program));
        answers = startUp(*root);
        hosting = LinuxServiceHosting::standard();
    } catch (const std::exception& error) {
        KavriLog::error("host", program + " cannot start", error);
        endProcessNow(1);
    }
    const auto held = std::make_shared<DesktopHeldConnections<DesktopRelayHost>>();
    DesktopProgramServing::serve(
        program, "endpoint " + hosting->endpoint(program).filename().string(),
        [&]() -> DesktopProgramServing::Stop {
            return hosting->listen(program, DesktopServicePeers::served(program),
                                   [answers, held](std::shared_ptr<DesktopRelayByteStream> stream,
                                                   const std::string& peer) {
                                       const auto host = DesktopRelayHost::make(std::move(stream));
                                       held->hold(host);
                                       std::weak_ptr<DesktopRelayHost> weak = host;
                                       answers->serve(host, peer, [held, weak] {
                                           if (const auto ended = weak.lock()) held->drop(ended);
                                       });
                                   });
        },
        DesktopServiceStartUp::watchStarter);
}
