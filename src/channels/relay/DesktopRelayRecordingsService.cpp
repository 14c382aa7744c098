/*
 * Relays a recordings call to the recordings program. call asks connect for a client, reads the
 * argument bytes as one JSON object within the relay frames' depth limit, and sends it on the
 * recordings channel. replyAnswer then maps the channel answer. A result becomes its plain JSON
 * text as bytes. A failure becomes its refusal word, or its own code when the import channel lists
 * it as a refusal. A not-implemented answer becomes the word unknown, and anything else replies
 * neither bytes nor word.
 */
#include "channels/relay/DesktopRelayRecordingsService.hpp"

#include <string_view>
#include <utility>

#include "channels/desktop/DesktopImportChannel.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayFrames.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

namespace {

using Bytes = DesktopRecordingsService::Bytes;
using Reply = DesktopRecordingsService::Reply;

// Each branch calls reply exactly once and returns. A result whose value cannot be written as JSON
// text (a binary value is one) replies neither bytes nor word, and a result with no value is
// written as the text null.
void replyAnswer(const Reply& reply, const DesktopChannelAnswer& answer) {
    switch (answer.kind()) {
        case DesktopChannelAnswer::Kind::result: {
            std::string text;
            try {
                text = JsonWriter::plain(answer.value() ? *answer.value() : Json(nullptr));
            } catch (const JsonWriteError&) {
                reply(std::nullopt, std::nullopt);
                return;
            }
            reply(Bytes(text.begin(), text.end()), std::nullopt);
            return;
        }
        case DesktopChannelAnswer::Kind::failure: {
            // Codes are looked up in refusals first, so a listed code arrives as its word, e.g.
            // recordings_refused becomes refused. Other codes pass unchanged only when the import
            // channel knows them as refusals.
            const std::string& code = answer.error()->code();
            const auto& words = DesktopRelayRecordingsService::refusals();
            if (auto found = words.find(code); found != words.end()) {
                reply(std::nullopt, found->second);
            } else if (DesktopImportChannel::refusals().contains(code)) {
                reply(std::nullopt, code);
            } else {
                reply(std::nullopt, std::nullopt);
            }
            return;
        }
        case DesktopChannelAnswer::Kind::notImplemented:
            reply(std::nullopt, std::string("unknown"));
            return;
    }
}

}  // namespace

DesktopRelayRecordingsService::DesktopRelayRecordingsService(Connect connect)
    : connect_(std::move(connect)) {}

const std::map<std::string, std::string>& DesktopRelayRecordingsService::refusals() {
    static const std::map<std::string, std::string> words = {
        {"recordings_invalid_request", "invalid"},
        {"recordings_refused", "refused"},
        {"capture_storage_low", "storage_low"},
        {"outline_changed", "outline_changed"},
        {"openrouter_unavailable", "openrouter_unavailable"},
        {"output_formats_refused", "output_formats_refused"},
    };
    return words;
}

void DesktopRelayRecordingsService::call(const std::string& method, const Bytes& arguments,
                                         Reply reply) {
    // A missing connect is treated like an unreachable program, so the reply comes at once on this
    // thread.
    auto client = connect_ ? connect_() : nullptr;
    if (!client) {
        reply(std::nullopt, std::nullopt);
        return;
    }
    auto object = JsonReader::plain(
        std::string_view(reinterpret_cast<const char*>(arguments.data()), arguments.size()),
        DesktopRelayFrames::maximumDepth);
    // Arrays, scalars and unreadable text are all turned away here, before anything is sent.
    if (!object || !object->is_object()) {
        reply(std::nullopt, std::nullopt);
        return;
    }
    client->call(
        std::string(DesktopChannel::recordings), method, *object,
        [reply = std::move(reply)](DesktopChannelAnswer answer) { replyAnswer(reply, answer); });
}

}  // namespace kavri
