/*
 * Builds the JSON objects of the relay protocol and reads answers and error objects back. Each
 * builder starts from an empty object and assigns its keys one after another, passing any carried
 * value through DesktopRelayValues::encode. Reading goes the other way with decode. The member
 * helper lets the readers test for a key without assuming it is present. Both call overloads share
 * callOf, so they differ only in whether the arguments are copied or moved into the encoder.
 */
#include "channels/relay/DesktopRelayMessages.hpp"

#include <utility>

#include "channels/relay/DesktopRelayValues.hpp"

namespace kavri {

namespace {

// Returns a pointer into object, valid only while object lives unchanged; null when the key is
// absent.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// encodedArguments is taken by value and moved into the message, so the rvalue overload of call
// avoids any copy of the arguments.
Json callOf(std::int64_t id, const std::string& channel, const std::string& method,
            Json encodedArguments) {
    Json message = Json::object();
    message["id"] = id;
    message["channel"] = channel;
    message["method"] = method;
    message["arguments"] = std::move(encodedArguments);
    return message;
}

}  // namespace

Json DesktopRelayMessages::call(std::int64_t id, const std::string& channel,
                                const std::string& method, const std::optional<Json>& arguments) {
    return callOf(id, channel, method, DesktopRelayValues::encode(arguments));
}

Json DesktopRelayMessages::call(std::int64_t id, const std::string& channel,
                                const std::string& method, std::optional<Json>&& arguments) {
    return callOf(id, channel, method, DesktopRelayValues::encode(std::move(arguments)));
}

Json DesktopRelayMessages::listen(const std::string& channel,
                                  const std::optional<Json>& arguments) {
    Json message = Json::object();
    message["listen"] = channel;
    message["arguments"] = DesktopRelayValues::encode(arguments);
    return message;
}

Json DesktopRelayMessages::cancel(const std::string& channel) {
    Json message = Json::object();
    message["cancel"] = channel;
    return message;
}

Json DesktopRelayMessages::answer(std::int64_t id, const DesktopChannelAnswer& answer) {
    Json message = Json::object();
    message["id"] = id;
    // Exactly one key follows "id", chosen by kind; the failure case dereferences error(), so a
    // failure answer must carry an error.
    switch (answer.kind()) {
        case DesktopChannelAnswer::Kind::result:
            message["result"] = DesktopRelayValues::encode(answer.value());
            break;
        case DesktopChannelAnswer::Kind::failure:
            message["error"] = errorObject(*answer.error());
            break;
        case DesktopChannelAnswer::Kind::notImplemented:
            message["notImplemented"] = true;
            break;
    }
    return message;
}

Json DesktopRelayMessages::event(const std::string& channel, const std::optional<Json>& value) {
    Json message = Json::object();
    message["channel"] = channel;
    message["event"] = DesktopRelayValues::encode(value);
    return message;
}

Json DesktopRelayMessages::errorEvent(const std::string& channel,
                                      const DesktopChannelError& error) {
    Json message = Json::object();
    message["channel"] = channel;
    message["error"] = errorObject(error);
    return message;
}

Json DesktopRelayMessages::end(const std::string& channel) {
    Json message = Json::object();
    message["channel"] = channel;
    message["end"] = true;
    return message;
}

Json DesktopRelayMessages::errorObject(const DesktopChannelError& error) {
    Json object = Json::object();
    object["code"] = error.code();
    // Absent parts are left out rather than written as null, so a bare error becomes just {"code":
    // ...}.
    if (error.message()) object["message"] = *error.message();
    if (error.details()) object["details"] = DesktopRelayValues::encode(*error.details());
    return object;
}

DesktopChannelAnswer DesktopRelayMessages::answer(const Json& message) {
    // Order of precedence: notImplemented over error over result, so
    // {"notImplemented":true,"error":{...}} reads as notImplemented; a false or non-boolean
    // notImplemented is ignored.
    const Json* notImplemented = member(message, "notImplemented");
    if (notImplemented && notImplemented->is_boolean() && notImplemented->get<bool>()) {
        return DesktopChannelAnswer::notImplemented();
    }
    // An "error" that is not an object falls through and the message is read as a result.
    if (const Json* error = member(message, "error"); error && error->is_object()) {
        return DesktopChannelAnswer::failure(DesktopRelayMessages::error(*error));
    }
    const Json* result = member(message, "result");
    // A missing "result" yields a result answer with no value, not a failure.
    return DesktopChannelAnswer::result(result ? DesktopRelayValues::decode(*result)
                                               : std::nullopt);
}

DesktopChannelError DesktopRelayMessages::error(const Json& object) {
    const Json* code = member(object, "code");
    const Json* message = member(object, "message");
    const Json* details = member(object, "details");
    // A missing or non-text code becomes "relay_invalid", so every error read back has a code;
    // details are decoded whatever their JSON type.
    return DesktopChannelError(
        code && code->is_string() ? code->get<std::string>() : "relay_invalid",
        message && message->is_string() ? std::optional(message->get<std::string>()) : std::nullopt,
        details ? DesktopRelayValues::decode(*details) : std::nullopt);
}

}  // namespace kavri
