/*
 * Reads a program's revision from the manifest beside it, gathers the small text files a run left
 * in its workspace, masks the workspace and home paths out of every text, and writes the record as
 * a new numbered file. write ties the steps together. It makes the folder, counts the existing
 * records to pick a starting number, and builds the record with make from writtenFiles, the home
 * folder and the current time. It then tries createNew at rising numbers until a name is free. No
 * state is shared between calls, so concurrent writers are kept apart only by file creation
 * refusing a name that exists.
 */
#include "inference/runtime/ProgramCapture.hpp"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "inference/runtime/AcceleratorModule.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/HardwareFacts.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {
namespace {

// A manifest longer than 16 MiB is refused rather than cut, and parsing stops at 64 levels of
// nesting.
constexpr std::size_t largestManifest = 16 * 1024 * 1024;
constexpr std::size_t manifestDepth = 64;

// A folder's path as text without a trailing "/" (but for the root itself).
std::string pathText(const std::filesystem::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Replaces left to right without overlap, and inserted text is not searched again: "aXbX" with "X"
// to "-" gives "a-b-". An empty from changes nothing, which is what makes empty paths mask
// nothing.
void replaceAll(std::string& text, const std::string& from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    // No match leaves text as it was, with no copy.
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

std::string backslashed(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Each step answers none when its key is absent or of the wrong type. For example, a revision of 7
// (a number) gives none, and so does an "executables" array. Text that does not parse gives none
// as well.
std::optional<std::string> listedRevision(std::string_view bytes, const std::string& program) {
    const auto manifest = JsonReader::plain(bytes, manifestDepth);
    if (!manifest || !manifest->is_object()) return std::nullopt;
    const auto executables = manifest->find("executables");
    if (executables == manifest->end() || !executables->is_object()) return std::nullopt;
    const auto entry = executables->find(program);
    if (entry == executables->end() || !entry->is_object()) return std::nullopt;
    const auto revision = entry->find("revision");
    if (revision == entry->end() || !revision->is_string()) return std::nullopt;
    return revision->get<std::string>();
}

// Counts names with the "<program>-" prefix and the ".json" suffix. A longer program sharing the
// prefix counts too: "kavri-parakeet-mlx-1.json" counts for "kavri-parakeet". An unreadable or
// missing folder stops the loop, giving 0 when nothing was counted.
std::size_t recordsOf(const std::filesystem::path& folder, const std::string& program) {
    const std::string prefix = program + "-";
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".json")) ++count;
    }
    return count;
}

// Exact names are checked first. The extension is then compared without its dot and in lower case,
// so "audio.WAV" is skipped as "wav". A name with no extension is kept.
bool isUncaptured(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    for (const auto skipped : ProgramCapture::uncaptured) {
        if (name == skipped) return true;
    }
    std::string extension = file.extension().string();
    if (extension.empty()) return false;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto skipped : ProgramCapture::uncapturedExtensions) {
        if (extension == skipped) return true;
    }
    return false;
}

}  // namespace

// The same manifest.json is tried first as an accelerator module. Only a module whose schema
// matches supplies engineRevision. A module with another schema, or bytes that fail to decode,
// fall through to the program lookup by file name. The outer catch turns any read or parse failure
// into none.
std::optional<std::string> ProgramCapture::revision(const std::filesystem::path& executable) {
    try {
        const auto bytes = WholeFile::read(executable.parent_path() / "manifest.json",
                                           largestManifest, WholeFile::Longer::refuse);
        // A missing file, or one longer than largestManifest, gives none.
        if (!bytes) return std::nullopt;
        try {
            const auto module = AcceleratorModule::decode(*bytes);
            if (module.moduleSchema() == AcceleratorModule::schema) return module.engineRevision();
        } catch (const KavriError&) {
            // Not a module manifest: the app's program manifest is tried next.
        }
        return listedRevision(*bytes, executable.filename().string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The workspace is masked before the home, since the workspace can sit inside the home. Masking
// home first would turn "/home/ana/work/run-1" into "~/work/run-1", and the workspace would then
// never match. Matching is on plain text, so "/home/ana/work/run-10" gives "<workspace>0".
std::string ProgramCapture::masked(std::string text, const std::filesystem::path& workspace,
                                   const std::filesystem::path& home) {
    const std::string workspaceText = workspace.empty() ? "" : pathText(workspace);
    const std::string homeText = home.empty() ? "" : pathText(home);
    replaceAll(text, workspaceText, "<workspace>");
    // The backslashed form catches paths written Windows-style: "C:\home\ana\work\run-1\x" gives
    // "C:<workspace>\x".
    replaceAll(text, backslashed(workspaceText), "<workspace>");
    replaceAll(text, homeText, "~");
    replaceAll(text, backslashed(homeText), "~");
    return text;
}

Json ProgramCapture::make(const std::string& program, const std::optional<std::string>& revision,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& workspace,
                          const RuntimeProcessOutcome& outcome,
                          const std::map<std::string, std::string>& files,
                          const std::filesystem::path& home, UtcMilliseconds capturedAt) {
    // A missing revision is written as "unknown" in both captureId and revision.
    const std::string known = revision.value_or("unknown");
    // The command list begins with the program name, masked like each argument after it.
    Json command = Json::array({masked(program, workspace, home)});
    for (const auto& argument : arguments) command.push_back(masked(argument, workspace, home));
    Json written = Json::object();
    for (const auto& [name, text] : files) written[name] = masked(text, workspace, home);
    Json record = Json::object();
    // captureId joins the program and the revision; it does not carry the file number.
    record["captureId"] = program + "-" + known;
    record["version"] = std::string(version);
    record["program"] = program;
    record["revision"] = known;
    record["command"] = std::move(command);
    record["capturedAt"] = PrivateBetaOperationUTC::string(capturedAt);
    record["status"] = outcome.status;
    record["crashed"] = outcome.crashed;
    // Standard output is made valid UTF-8 before masking, so a byte such as 0xFF becomes U+FFFD
    // and the record has JSON text.
    record["stdout"] = masked(utf8::repaired(outcome.standardOutput), workspace, home);
    record["files"] = std::move(written);
    return record;
}

std::map<std::string, std::string> ProgramCapture::writtenFiles(
    const std::filesystem::path& workspace) {
    std::map<std::string, std::string> files;
    std::error_code error;
    // An unreadable folder sets error and the loop ends with whatever was gathered, which is none
    // at the start.
    for (std::filesystem::directory_iterator it(workspace, error), end; !error && it != end;
         it.increment(error)) {
        if (isUncaptured(it->path())) continue;
        // Files longer than largestFile and final symbolic links are refused, and a subfolder
        // gives no bytes, so each is skipped. A file of exactly largestFile bytes is kept.
        const auto bytes = WholeFile::read(it->path(), largestFile, WholeFile::Longer::refuse,
                                           WholeFile::FinalLink::refuse);
        if (bytes) files[it->path().filename().string()] = utf8::repaired(*bytes);
    }
    return files;
}

std::filesystem::path ProgramCapture::write(const std::filesystem::path& folder,
                                            const std::filesystem::path& executable,
                                            const std::optional<std::string>& revision,
                                            const std::vector<std::string>& arguments,
                                            const std::filesystem::path& workspace,
                                            const RuntimeProcessOutcome& outcome) {
    OwnerOnlyFolder::make(folder, true);
    const std::string program = executable.filename().string();
    // The count only picks the first number to try; the loop below handles names that are taken.
    const std::size_t count = recordsOf(folder, program);
    const Json record = make(program, revision, arguments, workspace, outcome,
                             writtenFiles(workspace), HardwareFacts::homeFolder(), utcNow());
    // The record's text is made once and reused for every number tried.
    const std::string bytes = JsonWriter::sortedPretty(record);
    // For example, a folder holding only whisper-cli-2.json gives count 1, so 2 is tried and
    // refused with EEXIST, and 3 is written. Racing writers each move past the names others took.
    for (std::size_t number = count + 1;; ++number) {
        const auto path = folder / (program + "-" + std::to_string(number) + ".json");
        try {
            AtomicFileWriter::createNew(path, bytes, false);
            return path;
        } catch (const SystemError& error) {
            // Any other error ends the loop by passing out, so the loop ends only by returning a
            // path or by throwing.
            if (error.errorNumber() != EEXIST) throw;
        }
    }
}

}  // namespace kavri
