#pragma once
// For tests: a fresh 0700 folder under the temporary folder, removed with everything in it when
// the object ends. Throws std::runtime_error when no folder can be made.

#include <chrono>
#include <filesystem>
#include <string>

namespace kavri::testing {

class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Waits until something is at path, which another thread or program makes; false when nothing
// is there after patience.
bool awaitPresent(const std::filesystem::path& path,
                  std::chrono::milliseconds patience = std::chrono::seconds(10));
// Waits until nothing is at path, which another thread or program removes; false when something
// is still there after patience.
bool awaitRemoved(const std::filesystem::path& path,
                  std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace kavri::testing
