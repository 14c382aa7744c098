#pragma once
// For tests: a fresh 0700 folder under the temporary folder, removed with everything in it when
// the object ends. Throws std::runtime_error when no folder can be made.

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

}  // namespace kavri::testing
