/*
 * Makes a uniquely named folder under the system temporary folder and removes the whole tree on
 * destruction. Also waits for a path to appear or disappear. The waiting polls symlink_status
 * every 5 ms against a steady-clock deadline.
 */
#include "platform/testing/ScratchFolder.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>
#include <thread>

namespace kavri::testing {

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavri-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created folder's name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Waits until something is (present) or nothing is at path; false when the bound passed first.
bool awaitEntry(const std::filesystem::path& path, bool present,
                std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::error_code failed;
    // symlink_status does not follow links, so a dangling symlink counts as present.
    while ((std::filesystem::symlink_status(path, failed).type() !=
            std::filesystem::file_type::not_found) != present) {
        // The deadline is checked only after a failed test, so a zero patience still gives one
        // check, and a met condition wins even past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // made or removed by another
    }
    return true;
}

}  // namespace

bool awaitPresent(const std::filesystem::path& path, std::chrono::milliseconds patience) {
    return awaitEntry(path, true, patience);
}

bool awaitRemoved(const std::filesystem::path& path, std::chrono::milliseconds patience) {
    return awaitEntry(path, false, patience);
}

}  // namespace kavri::testing
