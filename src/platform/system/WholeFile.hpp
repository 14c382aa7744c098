#pragma once
// The one bounded read of a whole small file (system facts, kept records, log files), so that a
// strange mount, a huge file or a FIFO at the name can neither fill memory nor hang the reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kavri {

struct WholeFile {
    // What to do with a file longer than the bound.
    enum class Longer { refuse, cut };
    // Whether a symbolic link as the last part of the path is followed.
    enum class FinalLink { follow, refuse };

    // The bytes of the regular file at path: none when it is missing, unreadable or not a
    // regular file; a file of more than maximumBytes gives none (refuse) or its first
    // maximumBytes bytes (cut). Any thread.
    static std::optional<std::string> read(const std::filesystem::path& path,
                                           std::size_t maximumBytes, Longer longer,
                                           FinalLink link = FinalLink::follow);

    // The bytes of the regular file at path (a final symbolic link is refused), or none when
    // the file is longer than maximumBytes: its size is compared before anything is read, and
    // a file that grows past the bound while it is read gives none too. Throws SystemError
    // when the file cannot be opened or read or is not a regular file. Any thread.
    static std::optional<std::string> readSized(const std::filesystem::path& path,
                                                std::size_t maximumBytes);

    // As readSized, into a buffer the caller keeps for a run of reads, so that no read takes
    // fresh memory: answers how many bytes the file filled, or none when it holds more than
    // buffer.size() bytes. The buffer's contents past the answer are unspecified. Throws as
    // readSized. Any thread.
    static std::optional<std::size_t> readSizedInto(const std::filesystem::path& path,
                                                    std::span<std::uint8_t> buffer);
};

}  // namespace kavri
