#pragma once
// The app's calls on the recordings channel, as this program answers them (JSON result bytes or
// a refusal word, DesktopRecordingsService):
//
// | method | arguments | answer |
// |---|---|---|
// | "deleteAllRecordings" | {} (no key) | true, every recording deleted |
// | "openRouterKeyChanged" | {"removed": flag} | true, the shared settings follow the key |
// | "writeRecording" | {"recordingId", "path"} | true, the recording written there as WAV |
// | "writeBundle" | {"recordingId", "path"} and a bundle's arguments | true, a ZIP written there |
// | "writeFile" | {"path", "bytes"} | true, the bytes written there atomically |
// | "importFile" | {"recordingId", "path"} | true, the WAV file kept as the recording's audio |
// | anything else | | the word "unknown" |
//
// Missing or mistyped arguments, and a recording that is not kept, answer "invalid"; a write
// that fails answers "refused", and so do the key change and the import while a deletion of the
// person's data is unfinished (PersonDataDeletionMark: its next try would erase what they keep); an
// import answers "import_not_audio", "import_too_long" or "import_failed". Every change of the kept
// recordings is told to changed. The work runs on the caller's thread (the app's connection reader)
// and the reply comes before call returns.

#include <chrono>
#include <filesystem>
#include <functional>

#include "backend/host/PersonDataDeletionMark.hpp"
#include "backend/recordings/RecordingStore.hpp"
#include "channels/relay/DesktopRecordingsService.hpp"

namespace kavri {

class RecordingsAppCalls final : public DesktopRecordingsService {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // store must outlive this object; state is the "State" folder, deletion the mark of its
    // data folder.
    RecordingsAppCalls(
        RecordingStore& store, std::filesystem::path state, PersonDataDeletionMark deletion,
        std::function<void()> changed, Clock now = [] { return std::chrono::system_clock::now(); });

    void call(const std::string& method, const Bytes& arguments, Reply reply) override;

  private:
    RecordingStore& store_;
    std::filesystem::path state_;
    PersonDataDeletionMark deletion_;
    std::function<void()> changed_;
    Clock now_;
};

}  // namespace kavri
