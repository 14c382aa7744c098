#include "backend/models/ModelPackageInstaller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "backend/models/InstalledModelPackage.hpp"
#include "logging/KavriLog.hpp"
#include "logging/LoggedErrors.hpp"
#include "logging/LoggedSizes.hpp"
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
// After how many more written bytes of a file its flush to disk is asked for again.
constexpr std::int64_t flushBytes = 16 * 1024 * 1024;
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

// Flushes a file to disk on a thread of its own while more of it is written, so that the flush
// before the file is kept has only its last bytes to wait for: the disk takes as long to make
// bytes durable as it has bytes to write, however early they were handed to it. One flush runs at
// a time; a flush asked for while one runs follows it.
class BackgroundFlusher {
  public:
    // The descriptor must stay open until finish returns or the flusher is destroyed.
    explicit BackgroundFlusher(int descriptor)
        : descriptor_(descriptor), thread_([this] { run(); }) {}
    ~BackgroundFlusher() { end(); }
    BackgroundFlusher(const BackgroundFlusher&) = delete;
    BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

    // Asks for a flush of what is written by now; returns at once.
    void flush() {
        {
            MutexLock hold(lock_);
            asked_ = true;
        }
        changed_.notify_all();
    }
    // Waits for the flush under way and ends the thread; answers the error number of the first
    // flush that failed, 0 when none did.
    int finish() {
        end();
        MutexLock hold(lock_);
        return failure_;
    }

  private:
    void run() {
        while (takeAsked()) {
            const int failure = syncDescriptor(descriptor_) ? 0 : errno;
            MutexLock hold(lock_);
            if (failure_ == 0) failure_ = failure;
        }
    }
    // Waits until a flush is asked for; false once the flusher ends (a flush asked for and not
    // begun is dropped: the caller flushes last).
    bool takeAsked() {
        MutexLock hold(lock_);
        while (!asked_ && !ending_) changed_.wait(lock_);
        if (!asked_) return false;
        asked_ = false;
        return true;
    }
    void end() {
        {
            MutexLock hold(lock_);
            asked_ = false;
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    const int descriptor_;
    Mutex lock_;
    std::condition_variable_any changed_;
    bool asked_ GUARDED_BY(lock_) = false;
    bool ending_ GUARDED_BY(lock_) = false;
    int failure_ GUARDED_BY(lock_) = 0;
    std::thread thread_;
};

// The partial download of one file: its bytes so far on disk, appended in order, with their
// digest computed as they come.
class PartialDownload {
  public:
    // Opens path to append, going on from the bytes already there when they are at most limit
    // and can all be read, else from none. Throws SystemError.
    PartialDownload(fs::path path, std::int64_t limit) : path_(std::move(path)), limit_(limit) {
        open(true);
    }

    std::int64_t bytes() const noexcept { return bytes_; }
    // Writes and hashes the next bytes; false (errno set) when they could not be written.
    bool append(std::string_view piece) {
        if (!writeAll(out_.get(), piece)) return false;
        hashing_->update(piece);
        bytes_ += std::ssize(piece);
        if (bytes_ - unflushed_ >= flushBytes) {
            flushing_->flush();
            unflushed_ = bytes_;
        }
        return true;
    }
    // Deletes the bytes so far and goes on from none. Throws SystemError.
    void restart() {
        flushing_.reset();
        out_.reset();
        hashing_.reset();
        deleteQuietly(path_);
        open(false);
    }
    // The SHA-256 of every byte, in lower-case hexadecimal; nothing may be appended after it.
    std::string digest() { return hashing_->finish(); }
    // Flushes the file to disk and closes it. Throws SystemError.
    void close() {
        // An earlier flush that failed fails the file: the kernel tells a write error to one
        // flush only, so the last one may not hear of it.
        const int failed = flushing_->finish();
        flushing_.reset();
        if (failed != 0) throw SystemError("flush a model file", failed);
        if (!syncDescriptor(out_.get())) SystemError::throwLast("flush a model file");
        out_.closeChecked("close a model file");
    }

  private:
    void open(bool resume) {
        auto hasher = std::make_unique<Sha256>();
        bytes_ = resume ? sizeOnDisk(path_).value_or(0) : 0;
        if (bytes_ > limit_ || !hashPrefix(path_, bytes_, *hasher)) {
            deleteQuietly(path_);
            hasher = std::make_unique<Sha256>();
            bytes_ = 0;
        }
        out_ = FileDescriptor::open(path_, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (!out_) SystemError::throwLast("open a partial model file");
        hashing_ = std::make_unique<BackgroundHasher>(std::move(hasher));
        flushing_ = std::make_unique<BackgroundFlusher>(out_.get());
        unflushed_ = bytes_;
    }

    const fs::path path_;
    const std::int64_t limit_;
    FileDescriptor out_;
    std::unique_ptr<BackgroundHasher> hashing_;
    // After out_: it ends before the descriptor closes.
    std::unique_ptr<BackgroundFlusher> flushing_;
    std::int64_t bytes_ = 0;
    // The bytes written when a flush was last asked for.
    std::int64_t unflushed_ = 0;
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
    // The bytes of each file that stand in the pending folder: a checked file's whole size, a
    // partial file's bytes so far.
    std::map<std::string, std::int64_t, std::less<>> standing;
    // What the events tell: the most bytes that have stood at once, so that the progress never
    // runs backwards when bytes are dropped to be fetched again.
    std::int64_t received = 0;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::chrono::steady_clock::time_point told{};
    InstalledModelPackage::Names hashed;
    // The file whose digest or length failed; its bytes are of no use to a later install.
    const File* provedWrong = nullptr;

    std::int64_t standingBytes() const {
        std::int64_t sum = 0;
        for (const auto& [name, bytes] : standing) sum += bytes;
        return sum;
    }
    void stand(const File& file, std::int64_t bytes) {
        standing[file.name] = bytes;
        received = std::max(received, standingBytes());
    }
};

ModelPackageInstaller::ModelPackageInstaller(Parts parts)
    : parts_(std::move(parts)), pending_(parts_.models) {
    pending_.sweep();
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
    }
    // Under orderLock_, as for a removal: the package is not queued again while its files go.
    leavePending(*package, PendingModelFiles::Ending::cancelled, nullptr);
    {
        MutexLock hold(lock_);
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
        pending_.clear(*package);
        return true;
    } catch (const std::exception& error) {
        KavriLog::warning(installArea, package->backendID + ": could not be removed: " +
                                           LoggedErrors::inWords(error));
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
                KavriLog::warning(installArea, "the missing models could not be listed: " +
                                                   LoggedErrors::inWords(error));
            }
            continue;
        }
        const auto& package = *entry(run.backendID);
        run.total = package.byteCount();
        Ending ending = Ending::failed;
        try {
            ending = installPackage(package, run);
        } catch (const std::exception& error) {
            KavriLog::warning(installArea, package.backendID + ": its install failed: " +
                                               LoggedErrors::inWords(error));
        }
        if (ending == Ending::failed || ending == Ending::cancelled) {
            leavePending(package, leftBy(ending), run.provedWrong);
        }
        finish(run, ending);
    }
}

PendingModelFiles::Ending ModelPackageInstaller::leftBy(Ending ending) const {
    bool stopping = false;
    {
        MutexLock hold(lock_);
        stopping = stopping_;
    }
    // Only a person cancels: the installer's own end cancels its install too.
    using Left = PendingModelFiles::Ending;
    return ending == Ending::failed ? Left::failed : stopping ? Left::stopped : Left::cancelled;
}

void ModelPackageInstaller::leavePending(const Entry& package, PendingModelFiles::Ending left,
                                         const File* provedWrong) const {
    try {
        pending_.leave(package, left, provedWrong);
    } catch (const std::exception& error) {
        KavriLog::warning(installArea, package.backendID +
                                           ": its fetched files could not be deleted: " +
                                           LoggedErrors::inWords(error));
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
    const auto folder = pending_.folder(package);
    parts_.host->createOwnerOnlyDirectory(parts_.models, true);
    takeStock(package, run);
    const auto present = run.standingBytes();
    const auto free = parts_.host->availableBytes(parts_.models);
    if (free && *free < run.total - present + spaceMargin) {
        KavriLog::warning(installArea, package.backendID + ": model_no_space, " +
                                           LoggedSizes::mebibytes(run.total - present) +
                                           " to fetch and " + LoggedSizes::mebibytes(spaceMargin) +
                                           " to keep free, but " + LoggedSizes::mebibytes(*free) +
                                           " free");
        return Ending::noRoom;
    }
    // Owner-only, whatever the umask: the placed package's "verified-stamp" vouches for its
    // files only in a folder nobody else can write.
    parts_.host->createOwnerOnlyDirectory(folder, true);
    parts_.host->restrictToOwner(folder);
    // Jobs wait while an install holds the file: none may start on half-placed packages.
    const auto held = parts_.holdInstalls ? parts_.holdInstalls() : nullptr;
    if (parts_.holdInstalls && !held) {
        KavriLog::warning(installArea, package.backendID + ": installs while no lock holds jobs");
    }
    KavriLog::info(installArea, package.backendID + ": installing " +
                                    LoggedSizes::mebibytes(run.total - present));
    tellProgress(run, true);
    for (const auto& file : package.files) {
        const auto ending = fetchFile(package, file, run);
        if (ending != Ending::installed) return ending;
    }
    place(package, run);
    run.received = run.total;
    KavriLog::info(installArea, package.backendID + ": installed");
    return Ending::installed;
}

void ModelPackageInstaller::takeStock(const Entry& package, Run& run) const {
    for (const auto& file : package.files) {
        if (pending_.holdsWhole(package, file)) {
            run.hashed.insert(file.name);
            run.stand(file, file.byteCount);
        } else {
            run.stand(file, pending_.partialBytes(package, file));
        }
    }
}

ModelPackageInstaller::Ending ModelPackageInstaller::fetchFile(const Entry& package,
                                                               const File& file, Run& run) {
    const auto label = package.backendID + ": " + file.name;
    // Checked by an earlier install that ended before its package was placed.
    if (run.hashed.contains(file.name)) return Ending::installed;
    const auto wrong = [&](const std::string& why) {
        KavriLog::warning(installArea, label + " " + why);
        run.provedWrong = &file;
        return Ending::failed;
    };
    PartialDownload partial(pending_.partial(package, file), file.byteCount);
    run.stand(file, partial.bytes());

    bool tooLong = false;
    std::optional<int> unwritten;
    const ModelFileFetching::Sink sink = [&](std::string_view bytes) {
        if (partial.bytes() + std::ssize(bytes) > file.byteCount) {
            tooLong = true;
            return false;
        }
        if (!partial.append(bytes)) {
            unwritten = errno;
            return false;
        }
        run.stand(file, partial.bytes());
        tellProgress(run, false);
        return true;
    };
    int misplacedInRow = 0;
    for (int tries = 1; partial.bytes() < file.byteCount; ++tries) {
        auto answer = parts_.fetcher->fetch(*sourceOf(package, file), *file.remotePath,
                                            partial.bytes(), file.byteCount, sink, *run.cancelled);
        if (answer.outcome == ModelFileFetching::Outcome::cancelled || run.cancelled->load()) {
            return Ending::cancelled;
        }
        if (unwritten) {
            KavriLog::warning(installArea,
                              label + " could not be written: " + SystemError::reason(*unwritten));
            return Ending::failed;
        }
        if (tooLong) return wrong("is longer than the catalog says");
        if (answer.outcome == ModelFileFetching::Outcome::refused ||
            answer.outcome == ModelFileFetching::Outcome::stopped) {
            return fetchFailed(package, file, "could not be fetched: " + answer.failure);
        }
        if (partial.bytes() == file.byteCount) break;
        if (answer.outcome == ModelFileFetching::Outcome::complete) {
            answer.failure = "the model hub's answer ended before the file did";
        }
        // A hub that answers the wrong range again is asked for the whole file.
        misplacedInRow =
            answer.outcome == ModelFileFetching::Outcome::misplaced ? misplacedInRow + 1 : 0;
        if (misplacedInRow == 2) {
            partial.restart();
            run.stand(file, partial.bytes());
            misplacedInRow = 0;
        }
        if (tries == triesPerFile) {
            return fetchFailed(package, file,
                               "could not be fetched in " + std::to_string(triesPerFile) +
                                   " tries: " + answer.failure);
        }
        KavriLog::debug(installArea, label + ": try " + std::to_string(tries) + " of " +
                                         std::to_string(triesPerFile) +
                                         " failed: " + answer.failure);
        if (pauseBeforeRetry(run, pauseAfterTry(tries, answer.busyWait))) {
            return Ending::cancelled;
        }
    }
    if (partial.digest() != file.sha256) return wrong("does not match the catalog's digest");
    partial.close();
    fs::rename(pending_.partial(package, file), pending_.checked(package, file));
    run.hashed.insert(file.name);
    return Ending::installed;
}

ModelPackageInstaller::Ending ModelPackageInstaller::fetchFailed(const Entry& package,
                                                                 const File& file,
                                                                 const std::string& why) const {
    KavriLog::warning(installArea, package.backendID + ": " + file.name + " " + why +
                                       (pending_.bytesPresent(package) > 0
                                            ? "; what was fetched stays for a later install"
                                            : ""));
    return Ending::failed;
}

std::chrono::milliseconds ModelPackageInstaller::pauseAfterTry(
    int tries, std::optional<std::chrono::seconds> busyWait) const {
    // A dropped connection is asked again soon: it may be back at once, and jobs wait meanwhile.
    if (!busyWait) return parts_.retryPause;
    const auto longest = parts_.longestRetryWait;
    auto pause = parts_.retryPause;
    for (int each = 1; each < tries && pause < longest; ++each) pause *= 2;
    // Compared in seconds first: a Retry-After of years would overflow in milliseconds.
    const auto asked = *busyWait >= std::chrono::ceil<std::chrono::seconds>(longest)
                           ? longest
                           : std::chrono::milliseconds(*busyWait);
    return std::min(std::max(pause, asked), longest);
}

bool ModelPackageInstaller::pauseBeforeRetry(const Run& run, std::chrono::milliseconds pause) {
    MutexLock hold(lock_);
    const auto cancelled = run.cancelled;
    return changed_.wait_for(lock_, pause, [&cancelled] { return cancelled->load(); });
}

void ModelPackageInstaller::place(const Entry& package, const Run& run) const {
    const InstalledModelPackage pending(pending_.folder(package).parent_path(), package);
    // Sizes only: every digest was checked while its file streamed.
    pending.writeManifest(run.hashed);
    const InstalledModelPackage placed(parts_.models, package);
    FolderTree::remove(placed.directory());
    fs::rename(pending.directory(), placed.directory());
    AtomicFileWriter::syncFolder(parts_.models);
    pending_.dropWhenEmpty();
}

}  // namespace kavri
