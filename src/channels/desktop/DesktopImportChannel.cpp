/*
 * Implements the import request. `answer` reads a recording id from the arguments and opens the
 * file panel. When a file is picked, it sends an `importPicked` event and then hands the file to
 * an importer, which must call reply. `relayImporter` builds the importer that forwards the
 * request to the recordings program's current client. The two error accessors build their values
 * once and keep them for the life of the process.
 */
#include "channels/desktop/DesktopImportChannel.hpp"

#include <nlohmann/json.hpp>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"

namespace kavri {

const DesktopChannelError& DesktopImportChannel::failed() {
    // Allocated on the first call and never deleted, so the returned reference stays valid to the
    // end of the process, including during static destruction.
    static const auto* const value =
        new DesktopChannelError("import_failed", "The file was not imported.");
    return *value;
}

const std::set<std::string>& DesktopImportChannel::refusals() {
    // Holds `failed()`'s own code, so a failure produced locally counts as a refusal too. The
    // function-local static is built once, even with concurrent first calls.
    static const std::set<std::string> words = {"import_not_audio", "import_too_long",
                                                "capture_active", failed().code()};
    return words;
}

void DesktopImportChannel::answer(const std::optional<Json>& arguments,
                                  const OpenDialog& openDialog, const Importer& importRecording,
                                  const PickedName& pickedName, const Picked& picked,
                                  const Reply& reply) {
    // Any shape other than an object holding a string `recordingId` leaves this empty, and an
    // empty string is treated the same as a missing one.
    std::string recordingId;
    if (arguments && arguments->is_object()) {
        auto found = arguments->find("recordingId");
        if (found != arguments->end() && found->is_string())
            recordingId = found->get<std::string>();
    }
    if (recordingId.empty()) return reply(DesktopChannelAnswer::failure(failed()));
    // The completion captures `recordingId` and copies of the callables, so it may run after
    // `answer` has returned. The picked event is sent before the import starts, so the name
    // reaches the app before the import's answer does.
    openDialog([=](std::optional<std::filesystem::path> file) {
        if (!file) return reply(DesktopChannelAnswer::result(Json(nullptr)));
        // `pickedName` may supply a display name; otherwise the last path component is used, e.g.
        // `/m/Talk.m4a` gives `Talk.m4a`.
        auto name = pickedName(*file).value_or(file->filename().string());
        picked(pickedEvent(recordingId, name));
        importRecording(recordingId, *file, reply);
    });
}

DesktopImportChannel::Importer DesktopImportChannel::relayImporter(
    std::shared_ptr<DesktopServiceConnection> connection) {
    return [connection](const std::string& recordingId, const std::filesystem::path& file,
                        Reply reply) {
        // The client is fetched on each import, so a program that started again between imports is
        // reached through its current client.
        auto client = connection->current();
        if (!client)
            return reply(
                DesktopChannelAnswer::failure(DesktopChannelRouter::recordingsUnavailable()));
        // The reply is moved into the call, so whatever the client answers, a result or a refusal,
        // goes to the app as it came.
        client->call(std::string(DesktopChannel::recordings), std::string(relayMethod),
                     Json::object({{"recordingId", recordingId}, {"path", file.string()}}),
                     std::move(reply));
    };
}

Json DesktopImportChannel::pickedEvent(const std::string& recordingId, const std::string& name) {
    return Json::object({{"type", "importPicked"}, {"recordingId", recordingId}, {"name", name}});
}

}  // namespace kavri
