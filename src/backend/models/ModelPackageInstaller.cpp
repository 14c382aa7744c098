#include "backend/models/ModelPackageInstaller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "backend/models/InstalledModelPackage.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/Json.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/FolderTree.hpp"

namespace kavri {

namespace {

namespace fs = std::filesystem;
using Entry = ModelCatalog::Entry;
using File = ModelCatalog::File;

constexpr std::string_view installArea = "models";
// How many written bytes of a file are handed to the disk at once.
constexpr std::int64_t writebackBytes = 8 * 1024 * 1024;
constexpr std::array<std::string_view, 6> phaseTexts = {"waiting", "downloading", "installed",
                                                        "failed",  "cancelled",   "no_room"};

std::optional<std::int64_t> sizeOnDisk(const fs::path& file) {
    std::error_code failed;
    const auto size = fs::file_size(file, failed);
    if (failed) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

void deleteQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Feeds the first size bytes of file to hasher; false when they cannot all be read.
bool hashPrefix(const fs::path& file, std::int64_t size, Sha256& hasher) {
    const auto descriptor = FileDescriptor::open(file, O_RDONLY | O_NOCTTY);
    if (!descriptor) return false;
    std::vector<char> piece(InstalledModelPackage::readPiece);
    while (size > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size, std::ssize(piece)));
        const auto got =
            retryingInterrupted([&] { return ::read(descriptor.get(), piece.data(), want); });
        if (got <= 0) return false;
        hasher.update(piece.data(), static_cast<std::size_t>(got));
        size -= got;
    }
    return true;
}

// Feeds a hasher on a thread of its own, so that the thread that receives a file pays only a
// copy for its digest; at most hashPieces pieces of about hashPieceBytes wait at once.
class BackgroundHasher {
  public:
    static constexpr std::size_t hashPieces = 4;
    static constexpr std::size_t hashPieceBytes = 1024 * 1024;

    explicit BackgroundHasher(std::unique_ptr<Sha256> hasher)
        : hasher_(std::move(hasher)), thread_([this] { run(); }) {}
    ~BackgroundHasher() { end(); }
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    // Copies bytes; waits while hashPieces pieces wait.
    void update(std::string_view bytes) {
        filling_.append(bytes);
        if (filling_.size() >= hashPieceBytes) hand();
    }
    // The digest of everything given, in lower-case hexadecimal.
    std::string finish() {
        hand();
        end();
        return lowerHex(hasher_->finish());
    }

  private:
    void hand() {
        if (filling_.empty()) return;
        MutexLock hold(lock_);
        while (queued_.size() >= hashPieces) changed_.wait(lock_);
        queued_.push_back(std::move(filling_));
        filling_.clear();
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
        changed_.notify_all();
    }
    void run() {
        for (;;) {
            std::string piece;
            {
                MutexLock hold(lock_);
                while (queued_.empty() && !ending_) changed_.wait(lock_);
                if (queued_.empty()) return;
                piece = std::move(queued_.front());
                queued_.pop_front();
                changed_.notify_all();
            }
            hasher_->update(piece);
            piece.clear();
            MutexLock hold(lock_);
            if (spare_.size() < hashPieces) spare_.push_back(std::move(piece));
        }
    }
    void end() {
        {
            MutexLock hold(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::unique_ptr<Sha256> hasher_;
    std::string filling_;
    Mutex lock_;
    std::condition_variable_any changed_;
    std::deque<std::string> queued_ GUARDED_BY(lock_);
    std::vector<std::string> spare_ GUARDED_BY(lock_);
    bool ending_ GUARDED_BY(lock_) = false;
    std::thread thread_;
};

const ModelCatalog::Source* sourceOf(const Entry& entry, const File& file) {
    if (file.source) return &*file.source;
    return entry.source ? &*entry.source : nullptr;
}

bool installable(const Entry& entry) {
    return std::all_of(entry.files.begin(), entry.files.end(), [&](const File& file) {
        return sourceOf(entry, file) != nullptr && file.remotePath && !file.remotePath->empty();
    });
}

fs::path partialOf(const fs::path& folder, const File& file) {
    return folder / (file.name + std::string(ModelPackageInstaller::partialSuffix));
}

// The bytes of the package already in its pending folder, kept or partial, as far as the
// catalog's sizes go.
std::int64_t bytesPresent(const Entry& entry, const fs::path& folder) {
    std::int64_t present = 0;
    for (const auto& file : entry.files) {
        const auto size = sizeOnDisk(folder / file.name)
                              .value_or(sizeOnDisk(partialOf(folder, file)).value_or(0));
        present += std::min(size, file.byteCount);
    }
    return present;
}

ModelPackageInstaller::Phase phaseOfEnding(int ending) {
    using Phase = ModelPackageInstaller::Phase;
    constexpr std::array<Phase, 4> phases = {Phase::installed, Phase::failed, Phase::cancelled,
                                             Phase::noRoom};
    return phases[static_cast<std::size_t>(ending)];
}

}  // namespace

struct ModelPackageInstaller::Run {
    std::string backendID;
    std::int64_t total = 0;
    // Bytes of the files checked so far, and of the package in place.
    std::int64_t done = 0;
    std::int64_t received = 0;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::chrono::steady_clock::time_point told{};
    InstalledModelPackage::Names hashed;
};

ModelPackageInstaller::ModelPackageInstaller(Parts parts) : parts_(std::move(parts)) {
    worker_ = std::thread([this] { work(); });
}

ModelPackageInstaller::~ModelPackageInstaller() {
    {
        MutexLock hold(lock_);
        stopping_ = true;
        if (cancelRunning_) cancelRunning_->store(true);
    }
    changed_.notify_all();
    worker_.join();
}

std::string_view ModelPackageInstaller::rawValue(Phase phase) noexcept {
    return phaseTexts[static_cast<std::size_t>(phase)];
}

std::string ModelPackageInstaller::event(std::string_view backendID, Phase phase,
                                         std::int64_t received, std::int64_t total) {
    Json made = Json::object();
    made["backend"] = std::string(backendID);
    made["phase"] = std::string(rawValue(phase));
    made["received"] = received;
    made["total"] = total;
    return JsonWriter::platformStyle(made);
}

const ModelCatalog::Entry* ModelPackageInstaller::entry(std::string_view backendID) const noexcept {
    const auto found = std::find_if(parts_.catalog.begin(), parts_.catalog.end(),
                                    [&](const Entry& each) { return each.backendID == backendID; });
    return found == parts_.catalog.end() ? nullptr : &*found;
}

bool ModelPackageInstaller::queuedOrRunning(std::string_view backendID) const {
    return running_ == backendID ||
           std::find(waiting_.begin(), waiting_.end(), backendID) != waiting_.end();
}

bool ModelPackageInstaller::install(std::string_view backendID) {
    const auto* package = entry(backendID);
    if (package == nullptr || !installable(*package)) return false;
    const auto waiting = event(backendID, Phase::waiting, 0, package->byteCount());
    MutexLock ordered(orderLock_);
    {
        MutexLock hold(lock_);
        if (queuedOrRunning(backendID)) return true;
        waiting_.emplace_back(backendID);
        current_ = waiting;
    }
    changed_.notify_all();
    if (parts_.onEvent) parts_.onEvent(waiting);
    return true;
}

void ModelPackageInstaller::fetchMissing(const std::map<std::string, std::string>& active) {
    {
        MutexLock hold(lock_);
        for (const auto& [stage, backendID] : active) toFetch_.push_back(backendID);
    }
    changed_.notify_all();
}

bool ModelPackageInstaller::cancel(std::string_view backendID) {
    const auto* package = entry(backendID);
    if (package == nullptr) return false;
    const auto cancelled = event(backendID, Phase::cancelled, 0, package->byteCount());
    MutexLock ordered(orderLock_);
    {
        MutexLock hold(lock_);
        if (running_ == backendID) {
            cancelRunning_->store(true);
            changed_.notify_all();
            return true;
        }
        const auto queued = std::find(waiting_.begin(), waiting_.end(), backendID);
        if (queued == waiting_.end()) return false;
        waiting_.erase(queued);
        current_ = cancelled;
    }
    if (parts_.onEvent) parts_.onEvent(cancelled);
    return true;
}

bool ModelPackageInstaller::remove(std::string_view backendID) {
    const auto* package = entry(backendID);
    if (package == nullptr) return false;
    // Held while deleting, so that no install of the package is queued meanwhile.
    MutexLock ordered(orderLock_);
    {
        MutexLock hold(lock_);
        if (queuedOrRunning(backendID)) return false;
    }
    if (parts_.jobRunning && parts_.jobRunning()) {
        KavriLog::info(installArea, package->backendID + ": not removed while a job runs");
        return false;
    }
    try {
        InstalledModelPackage(parts_.models, *package).remove();
        FolderTree::remove(
            InstalledModelPackage(parts_.models / pendingFolderName, *package).directory());
        return true;
    } catch (const std::exception& error) {
        KavriLog::warning(installArea, package->backendID + ": could not be removed", error);
        return false;
    }
}

std::string ModelPackageInstaller::current() const {
    MutexLock hold(lock_);
    return current_;
}

void ModelPackageInstaller::tell(const std::string& told) {
    MutexLock ordered(orderLock_);
    {
        MutexLock hold(lock_);
        current_ = told;
    }
    if (parts_.onEvent) parts_.onEvent(told);
}

void ModelPackageInstaller::tellProgress(Run& run, bool now) {
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - run.told < eventInterval) return;
    run.told = at;
    tell(event(run.backendID, Phase::downloading, run.received, run.total));
}

void ModelPackageInstaller::finish(const Run& run, Ending ending) {
    const auto told = event(run.backendID, phaseOfEnding(static_cast<int>(ending)),
                            std::min(run.received, run.total), run.total);
    MutexLock ordered(orderLock_);
    {
        MutexLock hold(lock_);
        running_.reset();
        cancelRunning_.reset();
        current_ = told;
    }
    if (parts_.onEvent) parts_.onEvent(told);
}

void ModelPackageInstaller::work() {
    for (;;) {
        std::vector<std::string> toFetch;
        Run run;
        {
            MutexLock hold(lock_);
            while (!stopping_ && toFetch_.empty() && waiting_.empty()) changed_.wait(lock_);
            if (stopping_) return;
            if (!toFetch_.empty()) {
                toFetch.swap(toFetch_);
            } else {
                run.backendID = waiting_.front();
                waiting_.pop_front();
                running_ = run.backendID;
                run.cancelled = cancelRunning_ = std::make_shared<std::atomic<bool>>(false);
            }
        }
        if (!toFetch.empty()) {
            try {
                queueMissing(toFetch);
            } catch (const std::exception& error) {
                KavriLog::warning(installArea, "the missing models could not be listed", error);
            }
            continue;
        }
        const auto& package = *entry(run.backendID);
        run.total = package.byteCount();
        Ending ending = Ending::failed;
        try {
            ending = installPackage(package, run);
        } catch (const std::exception& error) {
            KavriLog::warning(installArea, package.backendID + ": its install failed", error);
        }
        if (ending == Ending::cancelled) {
            try {
                FolderTree::remove(
                    InstalledModelPackage(parts_.models / pendingFolderName, package).directory());
            } catch (const std::exception& error) {
                KavriLog::warning(installArea,
                                  package.backendID + ": its partial files stay after a cancel",
                                  error);
            }
        }
        finish(run, ending);
    }
}

void ModelPackageInstaller::queueMissing(const std::vector<std::string>& backendIDs) {
    for (const auto& backendID : backendIDs) {
        for (const auto& needed : parts_.needs(backendID)) {
            const auto* package = entry(needed);
            if (package == nullptr || !installable(*package)) continue;
            {
                MutexLock hold(lock_);
                if (queuedOrRunning(needed)) continue;
            }
            if (InstalledModelPackage(parts_.models, *package).state() ==
                TranscriptionEngineAvailability::installed) {
                continue;
            }
            install(needed);
        }
    }
}

ModelPackageInstaller::Ending ModelPackageInstaller::installPackage(const Entry& package,
                                                                    Run& run) {
    if (InstalledModelPackage(parts_.models, package).state() ==
        TranscriptionEngineAvailability::installed) {
        run.received = run.total;
        return Ending::installed;
    }
    const InstalledModelPackage pending(parts_.models / pendingFolderName, package);
    fs::create_directories(parts_.models);
    const auto present = bytesPresent(package, pending.directory());
    run.received = present;
    const auto free = parts_.host->availableBytes(parts_.models);
    if (free && *free < run.total - present + spaceMargin) {
        KavriLog::warning(installArea, package.backendID + ": model_no_space, " +
                                           std::to_string(run.total - present) +
                                           " bytes to fetch and " + std::to_string(*free) +
                                           " bytes free");
        return Ending::noRoom;
    }
    fs::create_directories(pending.directory());
    // Jobs wait while an install holds the file: none may start on half-placed packages.
    const auto held = parts_.holdInstalls ? parts_.holdInstalls() : nullptr;
    if (parts_.holdInstalls && !held) {
        KavriLog::warning(installArea, package.backendID + ": installs while no lock holds jobs");
    }
    KavriLog::info(installArea, package.backendID + ": installing " +
                                    std::to_string(run.total - present) + " bytes");
    tellProgress(run, true);
    for (const auto& file : package.files) {
        const auto ending = fetchFile(package, file, pending.directory(), run);
        if (ending != Ending::installed) return ending;
    }
    place(package, run);
    run.received = run.total;
    KavriLog::info(installArea, package.backendID + ": installed");
    return Ending::installed;
}

ModelPackageInstaller::Ending ModelPackageInstaller::fetchFile(const Entry& package,
                                                               const File& file,
                                                               const fs::path& folder, Run& run) {
    const auto kept = folder / file.name;
    const auto partial = partialOf(folder, file);
    const auto failed = [&](const std::string& why) {
        KavriLog::warning(installArea, package.backendID + ": " + file.name + " " + why);
        return Ending::failed;
    };
    // Checked by an earlier install that ended before its package was placed.
    if (sizeOnDisk(kept) == file.byteCount && InstalledModelPackage::sha256(kept) == file.sha256) {
        run.done += file.byteCount;
        run.hashed.insert(file.name);
        return Ending::installed;
    }
    deleteQuietly(kept);
    auto hasher = std::make_unique<Sha256>();
    std::int64_t offset = sizeOnDisk(partial).value_or(0);
    if (offset > file.byteCount || !hashPrefix(partial, offset, *hasher)) {
        deleteQuietly(partial);
        hasher = std::make_unique<Sha256>();
        offset = 0;
    }
    auto out = FileDescriptor::open(partial, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!out) SystemError::throwLast("open a partial model file");
    BackgroundHasher hashing(std::move(hasher));
    // Written bytes go to disk while more arrive, so the flush at the end has little to wait for.
    std::int64_t unflushed = offset;

    bool tooLong = false;
    bool unwritten = false;
    const ModelFileFetching::Sink sink = [&](std::string_view bytes) {
        if (offset + std::ssize(bytes) > file.byteCount) {
            tooLong = true;
            return false;
        }
        if (!writeAll(out.get(), bytes)) {
            unwritten = true;
            return false;
        }
        hashing.update(bytes);
        offset += std::ssize(bytes);
        if (offset - unflushed >= writebackBytes) {
            startWriteback(out.get(), unflushed, offset - unflushed);
            unflushed = offset;
        }
        run.received = run.done + offset;
        tellProgress(run, false);
        return true;
    };
    int fruitless = 0;
    while (offset < file.byteCount) {
        const auto before = offset;
        const auto outcome = parts_.fetcher->fetch(*sourceOf(package, file), *file.remotePath,
                                                   offset, sink, *run.cancelled);
        if (outcome == ModelFileFetching::Outcome::cancelled || run.cancelled->load()) {
            return Ending::cancelled;
        }
        if (unwritten) {
            const SystemError error("write a model file", errno);
            deleteQuietly(partial);
            KavriLog::warning(
                installArea, package.backendID + ": " + file.name + " could not be written", error);
            return Ending::failed;
        }
        if (tooLong) {
            deleteQuietly(partial);
            return failed("is longer than the catalog says");
        }
        if (outcome == ModelFileFetching::Outcome::refused ||
            outcome == ModelFileFetching::Outcome::stopped) {
            return failed("was refused by the model hub");
        }
        if (offset > before) {
            fruitless = 0;
        } else if (++fruitless >= triesWithoutProgress) {
            return failed("could not be fetched in " + std::to_string(fruitless) + " tries");
        } else {
            MutexLock hold(lock_);
            const auto cancelled = run.cancelled;
            changed_.wait_for(lock_, parts_.retryPause, [&cancelled] { return cancelled->load(); });
        }
    }
    if (hashing.finish() != file.sha256) {
        deleteQuietly(partial);
        return failed("does not match the catalog's digest");
    }
    if (!syncDescriptor(out.get())) SystemError::throwLast("flush a model file");
    out.closeChecked("close a model file");
    fs::rename(partial, kept);
    run.done += file.byteCount;
    run.hashed.insert(file.name);
    return Ending::installed;
}

void ModelPackageInstaller::place(const Entry& package, const Run& run) const {
    const InstalledModelPackage pending(parts_.models / pendingFolderName, package);
    // Sizes only: every digest was checked while its file streamed.
    pending.writeManifest(run.hashed);
    const InstalledModelPackage placed(parts_.models, package);
    FolderTree::remove(placed.directory());
    fs::rename(pending.directory(), placed.directory());
    AtomicFileWriter::syncFolder(parts_.models);
}

}  // namespace kavri
