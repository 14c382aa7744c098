/*
 * Builds the text of a desktop autostart entry for one absolute program path and writes, removes
 * or checks for that file. enable() builds the text first, which rejects unusable paths, then
 * creates the folder and replaces the file through AtomicFileWriter; disable() removes the file
 * and status() reports whether it exists.
 */
#include "channels/launcher/XdgAutostartEntry.hpp"

#include <cerrno>
#include <system_error>

#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/UserFolders.hpp"

namespace kavri {

namespace {

// The program as one quoted argument of an Exec key: inside double quotes a quote, backquote,
// dollar sign or backslash takes a backslash; then the key's value doubles every backslash
// (string escaping) and every percent sign (field codes).
std::string execValue(const std::string& program) {
    // Two passes: "/x/$k" becomes "\"/x/\\$k\"" after quoting, then "\"/x/\\\\$k\"" once
    // backslashes are doubled; "/x/100%/k" only gains a second percent sign.
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string value;
    for (const char c : quoted) {
        if (c == '\\' || c == '%') value.push_back(c);
        value.push_back(c);
    }
    return value;
}

void requireUsable(const std::filesystem::path& program) {
    bool control = false;
    for (const char c : program.native()) {
        // The unsigned cast keeps bytes of 0x80 and above from counting as control characters; a
        // newline would otherwise start a new key in the entry.
        control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }
    if (!program.is_absolute() || control) throw SystemError("write the autostart entry", EINVAL);
}

}  // namespace

XdgAutostartEntry::XdgAutostartEntry(std::filesystem::path folder, std::filesystem::path program)
    : file_(std::move(folder) / fileName), program_(std::move(program)) {}

std::optional<std::filesystem::path> XdgAutostartEntry::standardFolder() {
    const auto config = UserFolders::configHome();
    if (!config) return std::nullopt;
    return *config / "autostart";
}

bool XdgAutostartEntry::isEnabled() const {
    std::error_code error;
    // The error_code overload turns a failure to check the file into false rather than an
    // exception.
    return std::filesystem::exists(file_, error);
}

void XdgAutostartEntry::enable() {
    // The text is built before the folder is made, so an EINVAL path leaves neither folder nor
    // file behind.
    const std::string entry = text(program_);
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) throw SystemError("create the autostart folder", error.value());
    AtomicFileWriter::replace(file_, entry);
}

void XdgAutostartEntry::disable() {
    std::error_code error;
    // Removing a missing file returns false without setting error, so disabling twice does not
    // throw.
    std::filesystem::remove(file_, error);
    if (error) throw SystemError("remove the autostart entry", error.value());
}

std::string XdgAutostartEntry::status() const {
    return isEnabled() ? "enabled" : "notRegistered";
}

std::string XdgAutostartEntry::text(const std::filesystem::path& program) {
    requireUsable(program);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kavri\n"
           "Exec=" +
           execValue(program.native()) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace kavri
