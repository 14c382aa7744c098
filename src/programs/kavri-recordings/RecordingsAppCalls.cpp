/*
 * Answers the app's calls on the recordings channel. It looks up a handler by method name, decodes
 * the argument bytes into a JSON object and turns the handler's outcome into one reply. The
 * helpers below pull checked values out of that object and throw InvalidArguments when one does
 * not serve, which call turns into "invalid"; any other exception is logged and becomes "refused".
 * Writes go through RecordingsExport or DesktopExportChannel, and the import streams a WAV file
 * into the RecordingStore. The deletion mark is asked before the key change and the import. Every
 * reply carries either result bytes or a refusal word, never both.
 */
#include "programs/kavri-recordings/RecordingsAppCalls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "backend/recordings/WavImport.hpp"
#include "channels/desktop/DesktopBundle.hpp"
#include "channels/desktop/DesktopExportChannel.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "programs/kavri-recordings/RecordingsExport.hpp"

namespace kavri {

namespace {

// Used both as the log area and as the area the deletion mark is asked about.
constexpr std::string_view area = "recordings";
// Nesting limit handed to the JSON reader, so deeper argument documents fail to parse and answer
// "invalid".
constexpr std::size_t argumentDepth = 16;

using Bytes = DesktopRecordingsService::Bytes;

// A call's answer: result bytes or a refusal word.
struct Answer {
    // Exactly one of the two is set by done or refused; the result is JSON text, so done's "true"
    // reaches the app as the bytes of a JSON boolean.
    std::optional<std::string> result;
    std::optional<std::string> refusal;
    static Answer done() { return {"true", std::nullopt}; }
    static Answer refused(std::string word) { return {std::nullopt, std::move(word)}; }
};

// The refusal of a call whose arguments do not serve.
struct InvalidArguments {};

// Returns a reference into arguments, valid only while that Json lives. A missing key and a value
// of any other type both throw.
const std::string& text(const Json& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) throw InvalidArguments{};
    return found->get_ref<const std::string&>();
}

// The store's own check decides what an id may look like; the tests show "../x" answering
// "invalid" while 32 'a' characters pass.
std::string recordingID(const Json& arguments) {
    const auto& id = text(arguments, "recordingId");
    if (!RecordingStore::isRecordingID(id)) throw InvalidArguments{};
    return id;
}

// Only absolute paths pass, so "relative.wav" answers "invalid" instead of resolving against the
// program's working directory.
std::filesystem::path path(const Json& arguments) {
    const std::filesystem::path target = text(arguments, "path");
    if (!target.is_absolute()) throw InvalidArguments{};
    return target;
}

// Runs a write, answering true, "invalid" for a recording not kept, "refused" otherwise.
Answer written(const std::string& method, const std::function<void()>& write) {
    // The write runs synchronously inside this try. Argument checks already ran in the handler, so
    // only errors of the write itself land here.
    try {
        write();
        return Answer::done();
    } catch (const PrivateBetaOperationError&) {
        return Answer::refused("invalid");
    } catch (const std::exception& error) {
        KavriLog::error(area, method + ": the file was not written", error);
        return Answer::refused("refused");
    }
}

// The lambda copies the raw descriptor number, so the FileDescriptor must stay open for as long as
// the reader is used; importFile keeps it alive across keepAudio.
WavImport::Read fileReader(const FileDescriptor& file) {
    return [fd = file.get()](std::span<std::uint8_t> buffer) {
        const auto got =
            retryingInterrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
        // A negative count throws the last system error, which importFile answers as
        // "import_failed". A count of 0, end of file for read, is passed on as 0.
        if (got < 0) SystemError::throwLast("read the imported file");
        return static_cast<std::size_t>(got);
    };
}

// Keeps the WAV file at the arguments' path as the recording's audio.
Answer importFile(RecordingStore& store, const std::function<void()>& changed, const Json& args) {
    // Both arguments are read outside the try, so their InvalidArguments reaches call and answers
    // "invalid" rather than "import_failed".
    const auto id = recordingID(args);
    const auto source = path(args);
    try {
        // An open that fails, such as for a missing file, throws here and answers "import_failed",
        // as the tests expect.
        const FileDescriptor file = FileDescriptor::open(source, O_RDONLY);
        if (!file) SystemError::throwLast("open the imported file");
        WavImport wav(fileReader(file));
        store.keepAudio(
            id, [&] { return wav.nextPiece(); }, std::nullopt);
    } catch (const RecordingImportError& refusal) {
        KavriLog::warning(area, "an imported file is refused", refusal);
        return Answer::refused(std::string(refusal.refusal()));
    } catch (const std::exception& error) {
        KavriLog::error(area, "a file was not imported", error);
        return Answer::refused("import_failed");
    }
    // Reached only after keepAudio returned, so a refused or failed import never reports a change.
    if (changed) changed();
    return Answer::done();
}

}  // namespace

// Only store is held by reference; the folder, mark, callback and clock are moved in and owned.
RecordingsAppCalls::RecordingsAppCalls(RecordingStore& store, std::filesystem::path state,
                                       PersonDataDeletionMark deletion,
                                       std::function<void()> changed, Clock now)
    : store_(store),
      state_(std::move(state)),
      deletion_(std::move(deletion)),
      changed_(std::move(changed)),
      now_(std::move(now)) {}

void RecordingsAppCalls::call(const std::string& method, const Bytes& arguments, Reply reply) {
    using Handler = std::function<Answer(RecordingsAppCalls&, const Json&)>;
    // Built once on the first call and shared by every instance. The handlers take the object as a
    // parameter instead of capturing it, and std::less<> lets find take the method string
    // directly.
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"deleteAllRecordings",
         [](RecordingsAppCalls& self, const Json& args) {
             // Any key at all makes the call "invalid" before anything is removed; {"x": 1} leaves
             // the recordings in place.
             if (!args.empty()) throw InvalidArguments{};
             self.store_.removeAll();
             if (self.changed_) self.changed_();
             return Answer::done();
         }},
        {"openRouterKeyChanged",
         [](RecordingsAppCalls& self, const Json& args) {
             const auto removed = args.find("removed");
             if (removed == args.end() || !removed->is_boolean()) throw InvalidArguments{};
             // The argument is checked before the mark, so a malformed call answers "invalid" even
             // while a deletion is unfinished.
             if (self.deletion_.refuses(area, "the key change is")) {
                 return Answer::refused("refused");
             }
             // The clock comes from the constructor, so tests can fix the time the settings
             // record.
             SharedOpenRouterSettings::keyChanged(removed->get<bool>(), self.state_, self.now_());
             return Answer::done();
         }},
        {"writeRecording",
         [](RecordingsAppCalls& self, const Json& args) {
             const auto id = recordingID(args);
             const auto target = path(args);
             return written("writeRecording",
                            [&] { RecordingsExport::writeWav(self.store_, id, target); });
         }},
        {"writeBundle",
         [](RecordingsAppCalls& self, const Json& args) {
             const auto id = recordingID(args);
             const auto target = path(args);
             // Empty when the bundle's own arguments, such as the list of files, do not serve.
             const auto bundle = DesktopBundle::fromArguments(args);
             if (!bundle) throw InvalidArguments{};
             // The lambda captures by reference; this is sound only because written runs it before
             // returning.
             return written("writeBundle", [&] {
                 RecordingsExport::writeBundle(self.store_, id, *bundle, target);
             });
         }},
        {"writeFile",
         [](RecordingsAppCalls&, const Json& args) {
             const auto target = path(args);
             const auto bytes = args.find("bytes");
             if (bytes == args.end() || !bytes->is_binary()) throw InvalidArguments{};
             // writeHere reports through its callback; the error is kept here and read once
             // writeHere returns.
             std::optional<DesktopChannelError> failure;
             DesktopExportChannel::writeHere(
                 target, Bytes(bytes->get_binary().begin(), bytes->get_binary().end()),
                 [&](std::optional<DesktopChannelError> error) { failure = std::move(error); });
             return failure ? Answer::refused("refused") : Answer::done();
         }},
        {"importFile",
         [](RecordingsAppCalls& self, const Json& args) {
             // Here the mark is asked before any argument is read, so during an unfinished
             // deletion even a malformed import answers "refused".
             if (self.deletion_.refuses(area, "an imported file is")) {
                 return Answer::refused("refused");
             }
             return importFile(self.store_, self.changed_, args);
         }},
    };
    // The method is looked up before the arguments are parsed, so an unknown name answers
    // "unknown" whatever bytes come with it.
    const auto handler = handlers.find(method);
    if (handler == handlers.end()) {
        reply(std::nullopt, "unknown");
        return;
    }
    Answer answer;
    try {
        // An empty read means the bytes are not JSON, or are nested deeper than argumentDepth.
        const auto read = JsonReader::plain(
            {reinterpret_cast<const char*>(arguments.data()), arguments.size()}, argumentDepth);
        // Relay values are decoded into plain JSON, which is how "bytes" arrives as a binary
        // value; a top-level array or scalar is refused as "invalid".
        const auto decoded = read ? DesktopRelayValues::decode(*read) : std::nullopt;
        if (!decoded || !decoded->is_object()) throw InvalidArguments{};
        answer = handler->second(*this, *decoded);
    } catch (const InvalidArguments&) {
        answer = Answer::refused("invalid");
    } catch (const std::exception& error) {
        KavriLog::error(area, method + " failed", error);
        answer = Answer::refused("refused");
    }
    // The result string is copied into bytes and the refusal moved out, giving reply exactly one
    // filled side.
    reply(answer.result ? std::optional(Bytes(answer.result->begin(), answer.result->end()))
                        : std::nullopt,
          std::move(answer.refusal));
}

}  // namespace kavri
