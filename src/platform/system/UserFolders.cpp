#include "platform/system/UserFolders.hpp"

#include <cstdlib>

#include "platform/system/HardwareFacts.hpp"

namespace kavri {

std::optional<std::filesystem::path> UserFolders::dataHome() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data);
    }
    const auto home = HardwareFacts::homeFolder();
    if (home.empty()) return std::nullopt;
    return home / ".local" / "share";
}

std::optional<std::filesystem::path> UserFolders::cacheHome() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        return std::filesystem::path(cache);
    }
    const auto home = HardwareFacts::homeFolder();
    if (home.empty()) return std::nullopt;
    return home / ".cache";
}

}  // namespace kavri
