/*
 * Drives a relay-mode peer program through its ChildProgram. call and listen each write one JSON
 * object as a single line, and line, greeting and answer read printed lines back and parse each as
 * JSON. answer reads until it finds the line carrying the wanted tag. On the way it sets aside
 * every line with a "channel" member in events, so events that arrive between answers are kept for
 * the test to inspect.
 */
#include "platform/testing/RelayScriptPeer.hpp"

namespace kavri::testing {

RelayScriptPeer::RelayScriptPeer(const std::filesystem::path& program, const std::string& service,
                                 const std::vector<std::string>& environment,
                                 ChildProgram::Duration patience)
    : child_(program, {"relay", service}, environment), patience_(patience) {}

std::string RelayScriptPeer::greeting() {
    const Json printed = line();
    // A first line that is not a JSON string, or no line within the patience, gives an empty text.
    return printed.is_string() ? printed.get<std::string>() : std::string();
}

void RelayScriptPeer::call(const std::string& tag, const std::string& channel,
                           const std::string& method, const Json& arguments) {
    child_.writeLine(
        Json{{"tag", tag}, {"call", channel}, {"method", method}, {"arguments", arguments}}.dump());
}

void RelayScriptPeer::listen(const std::string& channel) {
    child_.writeLine(Json{{"listen", channel}}.dump());
}

Json RelayScriptPeer::line() {
    const auto printed = child_.outputLine(patience_);
    // A timeout gives a null Json, which answer uses to stop. A line that is not valid JSON makes
    // Json::parse throw.
    return printed ? Json::parse(*printed) : Json();
}

std::string RelayScriptPeer::errors() {
    return child_.errors();
}

Json RelayScriptPeer::answer(const std::string& tag) {
    while (true) {
        Json printed = line();
        // Null means no line came in time, so the wait ends here instead of looping forever.
        if (printed.is_null()) return printed;
        if (printed.contains("channel")) {
            events.push_back(std::move(printed));
        } else if (printed.value("tag", "") == tag) {
            return printed;
        }
    }
}

}  // namespace kavri::testing
