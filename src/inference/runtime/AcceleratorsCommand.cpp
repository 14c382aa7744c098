/*
 * Turns the command-line arguments into an Outcome without printing anything. run picks probing or
 * assembly from the first argument, and each branch ends in success or failure. success writes
 * JSON with sorted keys and pretty printing, then passes the text through UTF-8 repair. failure
 * carries status 2 and a message. The probe and assemble callbacks are called only on their own
 * branch, so a caller can count the calls.
 */
#include "inference/runtime/AcceleratorsCommand.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/JsonWriter.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// The exit status shared by every failure, the usage answer included.
constexpr std::int32_t failed = 2;

AcceleratorsCommand::Outcome failure(std::string message) {
    return {failed, std::nullopt, std::move(message)};
}

AcceleratorsCommand::Outcome success(const Json& value) {
    return {0, utf8::repaired(JsonWriter::sortedPretty(value)), std::nullopt};
}

// Only writing the collected array is guarded; the probe call and each device's toJson run before
// the try.
AcceleratorsCommand::Outcome probed(const AcceleratorsCommand::Probe& probe) {
    Json devices = Json::array();
    for (const auto& device : probe()) devices.push_back(device.toJson());
    try {
        return success(devices);
    } catch (const std::exception&) {
        return failure("the devices could not be written");
    }
}

// The modules folder the arguments after "assemble" name; none when they are not options.
std::optional<fs::path> modulesFolder(const std::vector<std::string>& arguments,
                                      const fs::path& installedModules) {
    auto folder = installedModules;
    // Reads the options in pairs from index 1, and each pair must be "--modules" followed by a
    // value. A lone flag, an unknown option or an odd trailing word gives none. Example:
    // {"assemble","--modules","/a","--modules","b"} checks index 1, then index 3, and ends with b
    // made absolute against the current folder, since a later pair overwrites an earlier one.
    for (std::size_t index = 1; index < arguments.size(); index += 2) {
        if (arguments[index] != "--modules" || index + 1 == arguments.size()) return std::nullopt;
        std::error_code unresolved;
        folder = fs::absolute(arguments[index + 1], unresolved);
        // When the path cannot be made absolute, it is kept as typed rather than failing.
        if (unresolved) folder = arguments[index + 1];
    }
    return folder;
}

AcceleratorsCommand::Outcome assembled(const AcceleratorsCommand::Assemble& assemble,
                                       const fs::path& folder) {
    try {
        Json engines = Json::object();
        for (const auto& [engine, laid] : assemble(folder)) {
            engines[engine] = {{"folder", laid.folder.string()}, {"module", laid.choice.module()}};
        }
        return success(engines);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        return failure("assembly failed: " + std::string(error.what()));
    }
}

}  // namespace

AcceleratorsCommand::Outcome AcceleratorsCommand::run(const std::vector<std::string>& arguments,
                                                      const Probe& probe,
                                                      const fs::path& installedModules,
                                                      const Assemble& assemble) {
    // "probe" must stand alone; any extra word falls through to the usage answer.
    if (arguments.size() == 1 && arguments[0] == "probe") return probed(probe);
    if (!arguments.empty() && arguments[0] == "assemble") {
        if (auto folder = modulesFolder(arguments, installedModules)) {
            return assembled(assemble, *folder);
        }
    }
    return failure(std::string(usage));
}

}  // namespace kavri
