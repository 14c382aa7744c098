#pragma once
// Reading a whole small file with a bound, so that a strange or hostile file cannot fill memory.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kavri {

struct FileReading {
    // The file's bytes when it holds at most maximumBytes; none when it holds more. Throws
    // SystemError when it cannot be opened or read (ENOENT for a missing file). Any thread.
    static std::optional<std::string> wholeFile(const std::filesystem::path& path,
                                                std::size_t maximumBytes);
};

}  // namespace kavri
