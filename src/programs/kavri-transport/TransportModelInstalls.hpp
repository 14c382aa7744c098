#pragma once
// The transport program's five model operations behind the app's backend channel, over one
// model installer of the layout's models folder: installing, cancelling and removing a package,
// following the current install, and fetching what the active backends need. The packages a
// backend needs are chosen with the computer's kept score, GPU engines, model choices and route
// speeds of the state folder, read anew on every fetch. A package is never removed while a phone
// job holds the job line or "jobs-held.lock". Every reply is called once, on the calling thread;
// events go to onEvent from the installer's thread (or the caller's, for "waiting"). Any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionHostPrimitives.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/ModelFileFetching.hpp"
#include "backend/models/ModelPackageInstaller.hpp"
#include "channels/relay/DesktopTransportService.hpp"

namespace kavri {

class TransportModelInstalls {
  public:
    using FlagReply = DesktopTransportService::FlagReply;
    using TextReply = DesktopTransportService::TextReply;

    struct Parts {
        CompanionApplicationSupportLayout layout;
        // The packages that may be installed: the built-in catalog's, unless a test gives others.
        std::vector<ModelCatalog::Entry> catalog;
        std::shared_ptr<ModelFileFetching> fetcher;
        // Told each model-install event (a JSON text); must not throw.
        std::function<void(const std::string& event)> onEvent;
        // Answers the models folder's free space and makes its owner-only folders.
        std::shared_ptr<CompanionHostPrimitives> host;
        // The pause before a file is asked for again (tests shorten it).
        std::chrono::milliseconds retryPause = ModelPackageInstaller::usualRetryPause;
        // The longest pause, whatever the hub asks (tests shorten it).
        std::chrono::milliseconds longestRetryWait = ModelPackageInstaller::usualLongestRetryWait;
    };

    explicit TransportModelInstalls(Parts parts);

    // true once queued (or already); false for an id that is no installable package.
    void installModel(const std::string& modelID, const FlagReply& reply);
    void fetchMissingModels(const std::map<std::string, std::string>& active);
    // true when the install was waiting or running and is now cancelled.
    void cancelModelInstall(const std::string& modelID, const FlagReply& reply);
    // true once the package is deleted; false while it installs or a job runs.
    void removeModel(const std::string& modelID, const FlagReply& reply);
    // The current model-install event; the empty text before any install.
    void followModelInstall(const TextReply& reply);

  private:
    ModelPackageInstaller installer_;
};

}  // namespace kavri
