#pragma once
// The app's export channel: "exportFile", "exportAudio" and "exportBundle" on the recordings
// channel ask the person where to save, then have the bytes, the recording's audio or a bundle
// written there. Stateless: any thread; the reply runs once, on the thread of the completion
// that leads to it (relayed writers complete on the relay connection's reader thread).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channels/desktop/DesktopBundle.hpp"
#include "channels/relay/DesktopChannelAnswer.hpp"
#include "platform/system/AtomicFileWriter.hpp"

namespace kavri {

class DesktopServiceConnection;

struct DesktopExportChannel {
    using Bytes = std::vector<std::uint8_t>;
    using Reply = std::function<void(DesktopChannelAnswer)>;
    using Path = std::filesystem::path;
    // Shows the save panel for a suggested name; the completion gets the place, none when
    // cancelled.
    using SaveDialog = std::function<void(const std::string& suggestedName,
                                          std::function<void(std::optional<Path>)>)>;
    // Completes with no error on success.
    using Completion = std::function<void(std::optional<DesktopChannelError>)>;
    using RecordingWriter =
        std::function<void(const std::string& recordingId, const Path& target,
                           const std::optional<DesktopBundle>& bundle, Completion done)>;
    using FileWriter = std::function<void(const Path& target, const Bytes& bytes, Completion)>;
    // Places a written file (empty: no placing step); the completion says whether it worked.
    using Place = std::function<void(const Path& target, std::function<void(bool)>)>;

    static const std::set<std::string>& methods();
    // Code "export_invalid", message "Nothing to save.".
    static const DesktopChannelError& invalid();
    // Code "export_failed", message "The file could not be saved.".
    static const DesktopChannelError& failed();

    // Answers one export: failure(invalid) without its needed arguments (no panel shown),
    // result(false) when the panel is cancelled, failure of the writer's error, else result(true)
    // (or failure(failed) when the placing step reports false).
    static void answer(const std::string& method, const std::optional<Json>& arguments,
                       const SaveDialog& saveDialog, const RecordingWriter& writeRecording,
                       const FileWriter& writeFile, const Place& place, const Reply& reply);

    // Writers relaying "writeRecording"/"writeBundle" and "writeFile" to the recordings
    // program; any answer but result(true) completes with failed (a failure answer logged).
    static RecordingWriter relayWriter(std::shared_ptr<DesktopServiceConnection> connection);
    static FileWriter relayFileWriter(std::shared_ptr<DesktopServiceConnection> connection);

    // Writes bytes to target in this process so that a failed or interrupted write leaves the
    // file there unchanged and no temporary file behind (AtomicFileWriter::replace, with
    // beforeReplace run on the written temporary file). On failure logs "the export was not
    // saved" and completes with failed.
    static void writeHere(const Path& target, const Bytes& bytes, const Completion& done,
                          const AtomicFileWriter::Step& beforeReplace = {});
};

}  // namespace kavri
