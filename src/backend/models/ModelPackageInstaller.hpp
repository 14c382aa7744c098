#pragma once
// Installs catalog packages into the models folder, one at a time, the others waiting in the
// order asked. Each file of a package streams from the model hub into "<name>.partial" in the
// package's pending folder ("pending/<package folder>" under the models folder, made owner-only
// whatever the umask, so that the placed package's stamp is trusted), is resumed from its last
// byte after an interruption, and is kept (renamed to its name) only once its byte count and its
// SHA-256, computed while it streams, match the catalog. A file gets triesPerFile transfers over
// the whole install, each retry after retryPause; when the hub said it cannot serve now (408,
// 429, 5xx) the pause doubles from retryPause with every try, is no shorter than the wait the hub
// asked for and never longer than longestRetryWait. When the tries run out the install fails. A
// failed install leaves what it fetched for the next one (PendingModelFiles decides): checked
// files, which the next install hashes again before it takes them, and partial files, but for the
// file whose digest or length failed; a cancel, of a running or a waiting install, deletes the
// package's pending folder, and an installer that is destroyed keeps it. Only when every file is
// checked are the manifest written and the pending folder renamed into the package's place, so an
// install that is killed leaves no package that looks installed, and the next install resumes its
// files. An install first takes stock of what is kept: checked files are hashed again (one that
// no longer matches is deleted) and a partial file longer than its file counts for nothing. Before
// the first byte the free space of the models folder must hold the bytes still missing plus
// spaceMargin, else the install ends "no_room" with nothing fetched. While it downloads the install
// holds "installs-held.lock", for which jobs wait; it lets go when it ends, however it ends.
//
// Every change is told as a model-install event, a JSON text {"backend", "phase", "received",
// "total"} (bytes of the whole package): "waiting" when queued, "downloading" at the start and then
// at most every eventInterval, and one of "installed", "failed", "cancelled" or "no_room" at the
// end. The last event told is the current one. "received" is the bytes of the package that stand
// fetched and kept, and never falls within one install: bytes dropped to be fetched again (a hub
// that answered the wrong range twice) count again only once the file passes where it stood.
//
// Any thread may call; the installs run on the installer's own thread, from which events are told
// (the "waiting" ones from the caller's thread). State sits behind one lock, never held while
// files are fetched, checked or events told. The destructor cancels the running install, whose
// fetched files stay for the next program, and waits for its thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/host/CompanionFileLock.hpp"
#include "backend/host/CompanionHostPrimitives.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/ModelFileFetching.hpp"
#include "backend/models/PendingModelFiles.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class ModelPackageInstaller {
  public:
    enum class Phase { waiting, downloading, installed, failed, cancelled, noRoom };

    static constexpr std::int64_t spaceMargin = 256LL * 1024 * 1024;
    static constexpr auto eventInterval = std::chrono::milliseconds(250);
    // Transfers of one file over the whole install before the install fails.
    static constexpr int triesPerFile = 5;
    static constexpr std::chrono::milliseconds usualRetryPause = std::chrono::seconds(1);
    // Bounds every pause, the hub's Retry-After included, so that an install ends: with
    // triesPerFile tries a file waits at most four of these.
    static constexpr std::chrono::milliseconds usualLongestRetryWait = std::chrono::seconds(60);

    struct Parts {
        std::filesystem::path models;
        // The packages that may be installed; an id outside it is refused.
        std::vector<ModelCatalog::Entry> catalog;
        std::shared_ptr<ModelFileFetching> fetcher;
        // Answers the free space of the models folder and makes its owner-only folders.
        std::shared_ptr<CompanionHostPrimitives> host;
        // The backend ids of the packages a stage's backend needs on this computer.
        std::function<std::vector<std::string>(const std::string& backendID)> needs;
        // Becomes a holder of "installs-held.lock" for as long as the answer is kept; may answer
        // none. Empty: nothing is held.
        std::function<std::unique_ptr<CompanionFileLock>()> holdInstalls = {};
        // Whether a job runs now that may use a package; empty: none ever does.
        std::function<bool()> jobRunning = {};
        // Told every event; must not throw. Empty: events are only kept.
        std::function<void(const std::string& event)> onEvent = {};
        // The pause before a file is asked for again after a transfer that did not end it; after
        // the hub said it cannot serve now, it doubles with every try of the file.
        std::chrono::milliseconds retryPause = usualRetryPause;
        // The longest pause before a file is asked for again, whatever the hub asks.
        std::chrono::milliseconds longestRetryWait = usualLongestRetryWait;
    };

    // Deletes, in the models folder's pending folder, the empty files and then the empty
    // folders that earlier programs left (nothing to resume from), and starts the thread.
    explicit ModelPackageInstaller(Parts parts);
    ~ModelPackageInstaller();
    ModelPackageInstaller(const ModelPackageInstaller&) = delete;
    ModelPackageInstaller& operator=(const ModelPackageInstaller&) = delete;

    // Queues the package with this backend id: true when it is a published catalog package
    // whose files all name a remote path (already queued or installing also answers true); false
    // otherwise. An installed package ends "installed" without a download.
    bool install(std::string_view backendID);
    // Queues, in stage order, every package the active backends need (stage to backend id) and
    // that is neither installed, queued nor installing. Checks run on the installer's thread.
    void fetchMissing(const std::map<std::string, std::string>& active);
    // Ends the install of this package: a waiting one leaves the queue, a running one stops
    // within a second; either way the package's pending folder is deleted, with what earlier
    // installs kept in it, before the install ends "cancelled". False when the package is neither
    // waiting nor installing.
    bool cancel(std::string_view backendID);
    // Deletes the package folder and its pending folder: true when done (also when nothing was
    // there); false for an id outside the catalog, a package waiting or installing, while a job
    // runs, or when the deletion fails (logged).
    bool remove(std::string_view backendID);
    // The last event told; the empty text before any.
    std::string current() const;

    // The event text of a phase; received at most total, total above 0.
    static std::string event(std::string_view backendID, Phase phase, std::int64_t received,
                             std::int64_t total);
    static std::string_view rawValue(Phase phase) noexcept;

  private:
    struct Run;
    enum class Ending { installed, failed, cancelled, noRoom };

    const ModelCatalog::Entry* entry(std::string_view backendID) const noexcept;
    void work();
    void queueMissing(const std::vector<std::string>& backendIDs);
    Ending installPackage(const ModelCatalog::Entry& package, Run& run);
    // Notes in run what earlier installs kept of the package that this one goes on from: the
    // checked files that still match the catalog (as hashed), and the partial files' bytes.
    // Throws SystemError when a checked file cannot be read.
    void takeStock(const ModelCatalog::Entry& package, Run& run) const;
    Ending fetchFile(const ModelCatalog::Entry& package, const ModelCatalog::File& file, Run& run);
    // Logs the one warning of a file that could not be fetched, saying whether what was fetched
    // stays for a later install.
    Ending fetchFailed(const ModelCatalog::Entry& package, const ModelCatalog::File& file,
                       const std::string& why) const;
    // The pause after the file's try numbered tries (from 1) was interrupted; busyWait: the
    // answer's, set when the hub said it cannot serve now.
    std::chrono::milliseconds pauseAfterTry(int tries,
                                            std::optional<std::chrono::seconds> busyWait) const;
    // Waits pause; true when the run was cancelled meanwhile.
    bool pauseBeforeRetry(const Run& run, std::chrono::milliseconds pause) EXCLUDES(lock_);
    // How a failed or cancelled install leaves its files: a person's cancel told from the
    // installer's own end.
    PendingModelFiles::Ending leftBy(Ending ending) const EXCLUDES(lock_);
    // Has the package's pending folder left so (PendingModelFiles::leave); logs what could not be
    // deleted.
    void leavePending(const ModelCatalog::Entry& package, PendingModelFiles::Ending left,
                      const ModelCatalog::File* provedWrong) const;
    // Writes the manifest into the pending folder and renames it into the package's place; the
    // pending folder goes when nothing else is in it.
    void place(const ModelCatalog::Entry& package, const Run& run) const;
    void tell(const std::string& event) EXCLUDES(orderLock_, lock_);
    // A "downloading" event, when now or eventInterval has passed since the last.
    void tellProgress(Run& run, bool now);
    // Tells the run's last event as it stops being the running one.
    void finish(const Run& run, Ending ending) EXCLUDES(orderLock_, lock_);
    bool queuedOrRunning(std::string_view backendID) const REQUIRES(lock_);

    const Parts parts_;
    const PendingModelFiles pending_;
    // Held while a change of the queue is told, so events are told in the order of the changes;
    // taken before lock_.
    Mutex orderLock_;
    mutable Mutex lock_;
    std::condition_variable_any changed_;
    std::deque<std::string> waiting_ GUARDED_BY(lock_);
    std::vector<std::string> toFetch_ GUARDED_BY(lock_);
    std::optional<std::string> running_ GUARDED_BY(lock_);
    std::shared_ptr<std::atomic<bool>> cancelRunning_ GUARDED_BY(lock_);
    std::string current_ GUARDED_BY(lock_);
    bool stopping_ GUARDED_BY(lock_) = false;
    std::thread worker_;
};

}  // namespace kavri
