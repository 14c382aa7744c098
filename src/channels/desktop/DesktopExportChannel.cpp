/*
 * Answers the three export methods by reading their arguments, asking a save dialog for a place,
 * running a writer there and then an optional placing step, before replying exactly once. The
 * writers are passed in, so the same flow works for several kinds of writer. The relay writers
 * send the write to the recordings program through a DesktopServiceConnection and turn its answer
 * into a completion. writeHere writes the file in this process. The errors are built on first use
 * and then shared.
 */
#include "channels/desktop/DesktopExportChannel.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {
namespace {

using Answer = DesktopChannelAnswer;

// The recordings channel name, built once as a std::string for every relayed call.
const std::string recordings(DesktopChannel::recordings);

// Returns none when the key is missing or its value is not a JSON string, so a number or binary
// value under "fileName" counts as absent.
std::optional<std::string> text(const Json& map, const char* key) {
    auto found = map.find(key);
    if (found == map.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Accepts only a JSON binary value and copies its contents out. Text such as {"bytes":"x"} or an
// array of numbers gives none, and the caller then answers invalid.
std::optional<DesktopExportChannel::Bytes> bytes(const Json& map, const char* key) {
    auto found = map.find(key);
    if (found == map.end() || !found->is_binary()) return std::nullopt;
    const auto& content = found->get_binary();
    return DesktopExportChannel::Bytes(content.begin(), content.end());
}

// The writer's completion turned into the reply, through the placing step when there is one.
DesktopExportChannel::Completion finish(const DesktopExportChannel::Path& target,
                                        const DesktopExportChannel::Place& place,
                                        const DesktopExportChannel::Reply& reply) {
    // The completion captures by value because it runs after the dialog and the writer complete,
    // which can be on another thread after answer has returned. A writer error is replied as it
    // is, with no placing step. With no placing step, success gives result(true). With one, its
    // boolean decides between result(true) and failure(failed).
    return [target, place, reply](std::optional<DesktopChannelError> error) {
        if (error) return reply(Answer::failure(*error));
        if (!place) return reply(Answer::result(Json(true)));
        place(target, [reply](bool placed) {
            reply(placed ? Answer::result(Json(true))
                         : Answer::failure(DesktopExportChannel::failed()));
        });
    };
}

// Asks the panel, then runs write on the chosen place; a cancelled panel answers false.
void saveThen(
    const DesktopExportChannel::SaveDialog& saveDialog, const std::string& name,
    const DesktopExportChannel::Place& place, const DesktopExportChannel::Reply& reply,
    std::function<void(const DesktopExportChannel::Path&, DesktopExportChannel::Completion)>
        write) {
    // A cancelled panel (no path) replies result(false) and never calls the writer. Otherwise the
    // writer gets the chosen path together with a completion that leads to the reply.
    saveDialog(name, [=](std::optional<DesktopExportChannel::Path> target) {
        if (!target) return reply(Answer::result(Json(false)));
        write(*target, finish(*target, place, reply));
    });
}

// The relayed answer as a completion: result(true) succeeds, a failure is logged.
DesktopRelayClient::Reply relayed(std::string logLine, DesktopExportChannel::Completion done) {
    // Only a result whose value is exactly JSON true counts as written. result(false), an empty
    // result and notImplemented all complete with failed and log nothing. A failure answer logs
    // the line followed by its code, for example "...recording: disk_full", and then also
    // completes with failed.
    return [logLine = std::move(logLine), done = std::move(done)](Answer answer) {
        if (answer.kind() == Answer::Kind::result && answer.value() == Json(true))
            return done(std::nullopt);
        if (answer.kind() == Answer::Kind::failure)
            KavriLog::error("host", logLine + answer.error()->code());
        done(DesktopExportChannel::failed());
    };
}

}  // namespace

const std::set<std::string>& DesktopExportChannel::methods() {
    // Built on first call and kept for the life of the process.
    static const std::set<std::string> names = {"exportFile", "exportAudio", "exportBundle"};
    return names;
}

const DesktopChannelError& DesktopExportChannel::invalid() {
    // Allocated once and never deleted, so every call returns the same object and the reference
    // stays usable while other statics are destroyed at exit.
    static const auto* const value = new DesktopChannelError("export_invalid", "Nothing to save.");
    return *value;
}

const DesktopChannelError& DesktopExportChannel::failed() {
    static const auto* const value =
        new DesktopChannelError("export_failed", "The file could not be saved.");
    return *value;
}

void DesktopExportChannel::answer(const std::string& method, const std::optional<Json>& arguments,
                                  const SaveDialog& saveDialog,
                                  const RecordingWriter& writeRecording,
                                  const FileWriter& writeFile, const Place& place,
                                  const Reply& reply) {
    static const Json empty = Json::object();
    // Missing or non-object arguments are read as an empty object, so every lookup fails and the
    // method answers invalid without showing the panel.
    const Json& map = arguments && arguments->is_object() ? *arguments : empty;
    if (method == "exportFile") {
        auto name = text(map, "fileName");
        auto content = bytes(map, "bytes");
        if (!name || !content) return reply(Answer::failure(invalid()));
        // The bytes are moved into the writer lambda by value, so they outlive the arguments this
        // call received.
        return saveThen(saveDialog, *name, place, reply,
                        [writeFile, content = *content](const Path& target, Completion done) {
                            writeFile(target, content, std::move(done));
                        });
    }
    if (method == "exportBundle") {
        auto name = text(map, "fileName");
        auto recordingId = text(map, "recordingId");
        auto bundle = DesktopBundle::fromArguments(map);
        // The bundle must also pass DesktopBundle::fromArguments. For example, an empty "files"
        // list is refused unless a "recordingName" is given.
        if (!name || !recordingId || !bundle) return reply(Answer::failure(invalid()));
        return saveThen(saveDialog, *name, place, reply, [=](const Path& target, Completion done) {
            writeRecording(*recordingId, target, bundle, std::move(done));
        });
    }
    // Reached for "exportAudio" and for any other method name. The suggested name is baseName plus
    // ".wav" (for example "Meeting" becomes "Meeting.wav"), and the recording is written without a
    // bundle.
    auto recordingId = text(map, "recordingId");
    auto baseName = text(map, "baseName");
    if (!recordingId || !baseName) return reply(Answer::failure(invalid()));
    saveThen(saveDialog, *baseName + ".wav", place, reply,
             [=](const Path& target, Completion done) {
                 writeRecording(*recordingId, target, std::nullopt, std::move(done));
             });
}

DesktopExportChannel::RecordingWriter DesktopExportChannel::relayWriter(
    std::shared_ptr<DesktopServiceConnection> connection) {
    return [connection](const std::string& recordingId, const Path& target,
                        const std::optional<DesktopBundle>& bundle, Completion done) {
        // When no recordings client is connected, the write completes at once with
        // recordingsUnavailable and nothing is sent.
        auto client = connection->current();
        if (!client) return done(DesktopChannelRouter::recordingsUnavailable());
        Json arguments = Json::object({{"recordingId", recordingId}, {"path", target.string()}});
        // The bundle's own arguments are merged into the recordingId and path, and the presence of
        // a bundle selects "writeBundle" instead of "writeRecording".
        if (bundle) arguments.update(bundle->arguments());
        client->call(
            recordings, bundle ? "writeBundle" : "writeRecording", arguments,
            relayed("the recordings program did not write the recording: ", std::move(done)));
    };
}

DesktopExportChannel::FileWriter DesktopExportChannel::relayFileWriter(
    std::shared_ptr<DesktopServiceConnection> connection) {
    return [connection](const Path& target, const Bytes& content, Completion done) {
        auto client = connection->current();
        if (!client) return done(DesktopChannelRouter::recordingsUnavailable());
        // The content travels as a JSON binary value, not as text.
        client->call(recordings, "writeFile",
                     Json::object({{"path", target.string()}, {"bytes", Json::binary(content)}}),
                     relayed("the recordings program did not write the export: ", std::move(done)));
    };
}

void DesktopExportChannel::writeHere(const Path& target, const Bytes& content,
                                     const Completion& done,
                                     const AtomicFileWriter::Step& beforeReplace) {
    try {
        // Views the bytes as characters without copying them. AtomicFileWriter::replace runs
        // beforeReplace on the temporary file before it takes the target's place.
        AtomicFileWriter::replace(
            target, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
            beforeReplace);
    } catch (const std::exception& error) {
        KavriLog::error("host", "the export was not saved", error);
        return done(failed());
    }
    // done is called outside the try block, so an exception thrown by the completion itself is not
    // taken for a write failure and done is never called twice.
    done(std::nullopt);
}

}  // namespace kavri
