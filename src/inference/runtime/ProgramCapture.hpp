#pragma once
// Writes one JSON record per engine program run into a capture folder, for debugging an
// engine: what the program was given (its command line) and what it returned (standard output,
// the small text files it left in its workspace, the exit status), with the program's revision.
// The run's workspace folder and the user's home folder are masked out of every text. Records
// hold transcript text, so the folder is owner-only and each record is a new owner-only file;
// runs that capture at the same moment each keep their own record. Keeps nothing between calls;
// any thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

struct ProgramCapture {
    // The capture record version.
    static constexpr std::string_view version = "1";
    // The runner's own output files in the workspace, never captured.
    static constexpr std::string_view uncaptured[] = {"stdout.txt", "stderr.txt"};
    // File extensions never captured, compared in lower case.
    static constexpr std::string_view uncapturedExtensions[] = {"wav"};
    // The largest workspace file that is captured.
    static constexpr std::uintmax_t largestFile = 2'097'152;

    // The revision of the program at executable, from "manifest.json" in its folder: an
    // accelerator module manifest's engine revision, or the revision the app's program manifest
    // lists for the executable's file name. None for anything else. Never throws.
    static std::optional<std::string> revision(const std::filesystem::path& executable);

    // Writes the record of one finished run as the next free "<program>-<n>.json" in folder
    // (made owner-only with its missing parents) and answers its path. n is one more than the
    // number of the folder's names that begin with "<program>-" and end in ".json"; a name
    // taken meanwhile moves on to the next number. Throws SystemError when the folder or the
    // file cannot be made or written, JsonWriteError when the record has no JSON text.
    static std::filesystem::path write(const std::filesystem::path& folder,
                                       const std::filesystem::path& executable,
                                       const std::optional<std::string>& revision,
                                       const std::vector<std::string>& arguments,
                                       const std::filesystem::path& workspace,
                                       const RuntimeProcessOutcome& outcome);

    // The record: "captureId", "version", "program", "revision", "command", "capturedAt",
    // "status", "crashed", "stdout" and "files", the texts masked (see masked). Never throws but
    // for lack of memory.
    static Json make(const std::string& program, const std::optional<std::string>& revision,
                     const std::vector<std::string>& arguments,
                     const std::filesystem::path& workspace, const RuntimeProcessOutcome& outcome,
                     const std::map<std::string, std::string>& files,
                     const std::filesystem::path& home, UtcMilliseconds capturedAt);

    // The text with, in this order and each everywhere, the workspace path, the workspace path
    // written with backslashes, the home path and the home path written with backslashes
    // replaced by "<workspace>", "<workspace>", "~" and "~". Empty paths replace nothing.
    static std::string masked(std::string text, const std::filesystem::path& workspace,
                              const std::filesystem::path& home);

    // The top-level regular files of the workspace (a symbolic link is skipped) of at most
    // largestFile bytes, but for the uncaptured names and extensions, by name, each as UTF-8
    // text with every ill-formed subpart replaced by U+FFFD. What cannot be read is skipped;
    // an unreadable folder gives none. Never throws but for lack of memory.
    static std::map<std::string, std::string> writtenFiles(const std::filesystem::path& workspace);
};

}  // namespace kavri
