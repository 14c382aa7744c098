// Feeds arbitrary bytes as a pid file. Every kept line has a pid of at least 2 and a path
// without line feeds; the kept lines written out as a pid file read back the same. Each line's
// path is also read as a workspace name: an owner found is at least 1 and is found again in a
// name made for it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/RuntimeWorkspaces.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = RuntimeChildren::parseText(text);
    std::map<ProcessID, std::string> running;
    for (const auto& line : lines) {
        if (line.pid < 2 || line.path.find('\n') != std::string::npos) __builtin_trap();
        running.insert_or_assign(line.pid, line.path);
        if (const auto owner = RuntimeWorkspaces::owner(line.path)) {
            if (*owner < 1) __builtin_trap();
            const auto made =
                RuntimeWorkspaces::name("stage", *owner, "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
            if (RuntimeWorkspaces::owner(made) != owner) __builtin_trap();
        }
    }
    const auto again = RuntimeChildren::parseText(RuntimeChildren::fileText(running));
    std::map<ProcessID, std::string> reread;
    for (const auto& line : again) reread.insert_or_assign(line.pid, line.path);
    if (reread != running) __builtin_trap();
    return 0;
}
