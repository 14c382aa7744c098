/*
 * Works out which backend id a stage runs and stores a new choice. ownBackendID reads the stage's
 * active-backend file and keeps its text only when the registry lists it exactly; otherwise it
 * logs a warning and returns the registry's default. activeBackendID then lets the shared
 * OpenRouter settings override that result, and select writes a listed id. Nothing is cached, so
 * every call reads the files again. Warnings go through a set that lives as long as the process,
 * so each stage file and shown text is reported only once.
 */
#include "backend/models/ActiveBackendStore.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "backend/host/FileSecurity.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// The stored texts already reported, for the life of the process.
class UnlistedWarnings {
  public:
    // True the first time the key is seen.
    bool isNew(std::string key) {
        // The set is read and changed only under the lock. insert's second member is true only
        // when the key was absent, so among callers racing with the same key exactly one gets
        // true.
        MutexLock hold(lock_);
        return shown_.insert(std::move(key)).second;
    }

  private:
    Mutex lock_;
    std::set<std::string> shown_ GUARDED_BY(lock_);
};

UnlistedWarnings& unlistedWarnings() {
    static UnlistedWarnings warnings;
    return warnings;
}

// Only these ASCII id characters may reach the log. A line break, a space or any non-ASCII byte
// makes the whole text show as "unreadable", so raw stored bytes are never logged.
bool isShownCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '/' || c == '.' || c == '_' || c == '-';
}

// The stored text as a log line may show it: only plain id characters, else "unreadable".
std::string shownText(const std::string& stored) {
    // The read is cut at maximumBytes + 1, so a 257-byte file arrives here with 257 bytes and
    // shows as "unreadable" even when every character is plain.
    if (stored.size() > ActiveBackendStore::maximumBytes ||
        !std::all_of(stored.begin(), stored.end(), isShownCharacter))
        return "unreadable";
    return stored;
}

void warnOnce(EngineStage stage, const std::string& stored) {
    const std::string fileName(EngineStages::activeFileName(stage));
    const std::string shown = shownText(stored);
    // The key joins the file name with the shown text. Different bad contents that all show as
    // "unreadable" therefore warn only once per stage file.
    if (!unlistedWarnings().isNew(fileName + " " + shown)) return;
    KavriLog::warning("engines",
                      fileName + " names " + shown +
                          ", which this version does not list; the stage's default runs");
}

// A missing file returns false and leads to the default. A failure to check at all throws instead
// of quietly falling back.
bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    const bool present = std::filesystem::exists(path, error);
    if (error) throw SystemError("look for the active-backend file", error.value());
    return present;
}

}  // namespace

ActiveBackendStore::ActiveBackendStore(std::filesystem::path stateDirectory, EngineStage stage)
    : stateDirectory_(std::move(stateDirectory)),
      stage_(stage),
      file_(stateDirectory_ / EngineStages::activeFileName(stage)) {}

std::string ActiveBackendStore::ownBackendID(const BackendListing& registry) const {
    if (!fileExists(file_)) return registry.defaultBackendID();
    // errno is cleared so that a failed read reports its own error; if the read set nothing, EIO
    // is used instead.
    errno = 0;
    // One byte past the bound tells a longer file; nothing longer is read.
    const auto stored = WholeFile::read(file_, maximumBytes + 1, WholeFile::Longer::cut);
    if (!stored) throw SystemError("read the active-backend file", errno != 0 ? errno : EIO);
    // The match must be exact: "local:b\n" is not listed and falls back. The size test rejects a
    // cut read even when its first 256 bytes happen to be a listed id.
    if (stored->size() <= maximumBytes && utf8::isValid(*stored) && registry.lists(*stored))
        return *stored;
    warnOnce(stage_, *stored);
    return registry.defaultBackendID();
}

std::string ActiveBackendStore::activeBackendID(const BackendListing& registry) const {
    std::string own = ownBackendID(registry);
    const auto shared = SharedOpenRouterSettings::load(stateDirectory_);
    // With no shared settings file, or no entry for this stage in it, the stored choice stands.
    if (!shared) return own;
    const auto entry = shared->stages().find(EngineStages::rawValue(stage_));
    if (entry == shared->stages().end()) return own;
    // When the stage is put on the computer, a cloud id is replaced by the default and a local id
    // is kept.
    if (entry->second == PrivateBetaStageBackend::computer)
        return OpenRouterBackendID::isCloud(own) ? registry.defaultBackendID() : own;
    const auto model = shared->models().find(EngineStages::rawValue(stage_));
    // The stage is on OpenRouter here, and a shared model wins: the model "x/m" becomes
    // "openrouter:x/m".
    if (model != shared->models().end()) return *BackendListing::chosenBackendID(model->second);
    if (OpenRouterBackendID::isCloud(own)) return own;
    // With no shared model, the person's own cloud id is kept. Otherwise the registry's standard
    // OpenRouter id is used, or the own id when the stage has none, as the speaker stage does.
    return registry.standardOpenRouterBackendID().value_or(own);
}

void ActiveBackendStore::select(std::string_view backendID, const BackendListing& registry) const {
    // The check comes before the write, so a refused id leaves the existing file untouched.
    if (!registry.lists(backendID)) throw EngineStages::unknownBackend(stage_);
    FileSecurity::write(backendID, file_, FileSecurity::WriteOption::atomic);
}

}  // namespace kavri
