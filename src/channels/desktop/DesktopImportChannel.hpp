#pragma once
// The app's import channel: "importAudio" on the recordings channel lets the person pick an
// audio file and has the recordings program import it into a recording. Also its refusals: the
// error of a file that was not imported, and the refusal words of the recordings program that
// reach the app as import errors (built once on first read, thread-safe). Stateless: any thread;
// the reply runs once, on the thread of the completion that leads to it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "channels/relay/DesktopChannelAnswer.hpp"
#include "channels/relay/DesktopChannelError.hpp"

namespace kavri {

class DesktopServiceConnection;

class DesktopImportChannel {
  public:
    using Reply = std::function<void(DesktopChannelAnswer)>;
    // Shows the open panel; the completion gets the chosen file, or none when cancelled.
    using OpenDialog =
        std::function<void(std::function<void(std::optional<std::filesystem::path>)>)>;
    using Importer = std::function<void(const std::string& recordingId,
                                        const std::filesystem::path& file, Reply reply)>;
    using PickedName = std::function<std::optional<std::string>(const std::filesystem::path&)>;
    using Picked = std::function<void(Json event)>;

    // The interface's method, and the recordings program's.
    static constexpr std::string_view method = "importAudio";
    static constexpr std::string_view relayMethod = "importFile";

    // Code "import_failed", message "The file was not imported.", no details.
    static const DesktopChannelError& failed();
    // "import_not_audio", "import_too_long", "capture_active" and "import_failed".
    static const std::set<std::string>& refusals();

    // Needs a map with a non-empty text "recordingId" (else failure(failed) and no panel);
    // a cancelled panel answers result(null); a picked file is announced through picked, then
    // importer answers.
    static void answer(const std::optional<Json>& arguments, const OpenDialog& openDialog,
                       const Importer& importRecording, const PickedName& pickedName,
                       const Picked& picked, const Reply& reply);
    // An importer calling "importFile" on the recordings program's current client; without one
    // it answers the router's recordingsUnavailable.
    static Importer relayImporter(std::shared_ptr<DesktopServiceConnection> connection);
    // {"type": "importPicked", "recordingId", "name"}.
    static Json pickedEvent(const std::string& recordingId, const std::string& name);
};

}  // namespace kavri
