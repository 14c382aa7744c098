#pragma once
// The catalog of the inference program's test builds (read only where the program is built
// with its test seams): the built-in packages with every transcription package replaced by one
// stand-in whisper.cpp package, routed by the default routed backend for English, and the file
// sizes and digests of the packages a test lays out. The test writes its files and names them
// in a small JSON file:
//   {"packages": {"<backend id>": [{"name": text, "sha256": 64 hex digits, "byteCount": int}]}}
// A listed built-in package keeps its files' names and roles and takes the listed sizes and
// digests; the stand-in package's backend id is standInBackendID and each of its files lies at
// "test/<name>" in its repository. Any thread.

#include <filesystem>
#include <string_view>

#include "inference/engines/DesktopTranscriptionEngines.hpp"

namespace kavri::InferenceTestCatalog {

inline constexpr std::string_view standInBackendID = "local:test/whisper-random";

// The catalog the file describes. Throws std::runtime_error for a file that is missing, larger
// than 64 KiB, not of the form above, or that names a file a built-in package does not have.
DesktopCatalog read(const std::filesystem::path& file);

}  // namespace kavri::InferenceTestCatalog
